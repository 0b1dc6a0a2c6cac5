// The controller's connection settings, filled from the settings record.
// Kept beside the session code because it fills the session layer's record.
#include "transport/nvc_config.h"
#include "transport/nvc_socket.h"

void nvc_config_init_http_conn(nvc_http_conn *conn) {
  const nvc_config_settings *settings = nvc_config_get_settings();
  conn->host = settings->controller_host;
  conn->port = settings->controller_port;
  // The URL always names the built-in controller: the TLS name check and the
  // Host header use it wherever the connection itself goes.
  conn->url_host = nvc_config_get_default_controller_host();
  conn->path = settings->controller_url_path;
  conn->proxy = settings->proxy;
  conn->follow_redirects = settings->default_controller;
  conn->https = settings->use_https;
  conn->client_cert = settings->use_https;
  conn->verify_server = settings->https_verify_server;
  conn->ca_path = settings->ca_cert_path;
  conn->cert_path = settings->host_cert_path;
  conn->key_path = settings->host_key_path;
}
