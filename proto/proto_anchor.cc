// Keeps the schema library non-empty while no schema is compiled into it.
namespace nvc_proto_anchor {
int anchor = 0;
}
