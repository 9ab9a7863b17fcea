/*
 * Defines a single integer in the namespace and nothing else.
 */
namespace rtc {
int placeholder_for_empty_library = 0;
}
