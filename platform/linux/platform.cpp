// The platform layers' Linux backends live in this folder.
namespace platform::linux_backend {
int placeholder_for_empty_library = 0;
}
