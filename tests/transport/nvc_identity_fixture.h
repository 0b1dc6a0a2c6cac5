// Shared set-up for the identity and stored-settings tests: a root and a
// share directory of their own, a settings record as start-up leaves it
// before the stored entries are read, and everything the log writer prints
// captured from standard error.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lifecycle/nvc_host.h"
#include "lifecycle/nvc_main.h"
#include "proto/nvc_control_proto.pb.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_config.h"
#include "transport/nvc_config.h"
#include "transport/nvc_socket.h"
#include "transport/nvc_stored_config.h"

namespace nvc_test {

inline std::string read_file(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << data;
}

inline bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

inline int count_of(const std::string &text, const std::string &needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Standard error goes to a file until text() is called.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/nvc_identity_log.XXXXXX";
    int fd = mkstemp(path);
    path_ = path;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return text_;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    text_ = read_file(path_);
    unlink(path_.c_str());
  }
  std::string path_;
  std::string text_;
  int saved_ = -1;
};

// A controller connection as the client loop keeps it, to an address where
// nothing answers: libcurl opens nothing until the first request.
inline nvc_socket_session *idle_controller_session() {
  nvc_http_conn conn{};
  conn.host = "127.0.0.1";
  conn.port = 9;
  conn.url_host = "controller.norvane.invalid";
  conn.path = "/x";
  conn.proxy = "";
  return nvc_socket_connect_ex(&conn, false, false, false);
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nvc_identity_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ + "/root";
    share_ = dir_ + "/share";
    mkdir(root_.c_str(), 0755);
    mkdir(share_.c_str(), 0755);
    mkdir((root_ + "/etc").c_str(), 0755);
    mkdir((share_ + "/etc").c_str(), 0755);
    cert_ = share_ + "/etc/host_crt.pem";
    key_ = share_ + "/etc/host_key.pem";

    saved_ = *nvc_config_get_settings();
    saved_level_ = nvc_log_get_level();
    s_ = nvc_config_get_settings();
    start_record();
  }

  void TearDown() override {
    nvc_main_reset_controller_socket(false);
    nvc_host_static_init();
    s_->api_key_set = 0;
    free(s_->api_key);
    free(s_->host_uuid);
    free(s_->role_instance_uuid);
    s_->config_input->Clear();
    *nvc_config_get_settings() = saved_;
    log_config plain = {};
    plain.level = saved_level_;
    plain.stderr_too = 1;
    plain.mode = log_mode_stderr;
    nvc_log_configure(&plain);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A fresh record for the next start of the program, on the same disk.
  void restart() {
    free(s_->api_key);
    free(s_->host_uuid);
    free(s_->role_instance_uuid);
    start_record();
  }

  // The record as start-up leaves it before the stored entries are read.
  void start_record() {
    nvc_config_settings_defaults(s_);
    s_->product = "unified";
    s_->kind = NVC_KIND_AGENT;
    s_->instance_id = "master";
    s_->root_dirs[0] = const_cast<char *>(root_.c_str());
    s_->share_dir = const_cast<char *>(share_.c_str());
    s_->host_cert_path = cert_.c_str();
    s_->host_key_path = key_.c_str();
    s_->log_config.level = nvc_log_level::debug;
    s_->log_config.stderr_too = 1;
    s_->log_config.mode = log_mode_embed;
    s_->log_config.max_buffer_size = 65536;
    nvc_log_configure(&s_->log_config);
    s_->config_input->Clear();
  }

  // Public so that the cases of a table can reach the paths.
 public:
  void make_credentials(const std::string &cert_text = "-----BEGIN CERTIFICATE-----\nA\n") {
    write_file(cert_, cert_text);
    write_file(key_, "-----BEGIN PRIVATE KEY-----\nB\n");
  }

  void open_controller_session() {
    static const bool curl_ready = nvc_socket_init();
    ASSERT_TRUE(curl_ready);
    nvc_main_get_state()->session = idle_controller_session();
    ASSERT_NE(nvc_main_get_state()->session, nullptr);
  }

  // Host metadata just collected, so that only a mark makes it stale. The
  // collection runs as a standalone host: no cloud service is asked.
  void fresh_host_metadata() {
    nvc_config_host_type host_type = s_->host_type;
    s_->host_type = NVC_HOST_TYPE_STANDALONE;
    bool fetched = nvc_host_fetch_metadata();
    s_->host_type = host_type;
    ASSERT_TRUE(fetched);
    ASSERT_FALSE(nvc_host_metadata_is_stale());
  }

  std::string root_entry(const std::string &name) const { return root_ + "/etc/" + name; }
  std::string share_entry(const std::string &name) const { return share_ + "/etc/" + name; }

  std::string dir_, root_, share_, cert_, key_;
  nvc_config_settings saved_;
  int32_t saved_level_ = 0;
  nvc_config_settings *s_ = nullptr;
};

}  // namespace nvc_test
