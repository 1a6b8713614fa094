// The interface library's anchor: keeps the target non-empty while its widgets are being built.
namespace dnq_common {
const char* library_name() { return "dnq_common"; }
}  // namespace dnq_common
