// Preloaded (LD_PRELOAD) into a process by the slow-line tests: its
// getsockopt tells TCP_INFO as a kernel of another age does, no more than
// OSTREL_TCP_INFO_SIZE bytes of it (192 for Linux 4.15, 224 for 4.19), so
// that the library reads a line with what such a kernel tells. Every other
// option, and TCP_INFO without that variable, passes on as it is.
#include <algorithm>
#include <cstdlib>

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using GetSocketOption = int (*)(int, int, int, void*, socklen_t*);

GetSocketOption original()
{
    static const auto found = reinterpret_cast<GetSocketOption>(dlsym(RTLD_NEXT, "getsockopt"));
    return found;
}

} // namespace

extern "C" int getsockopt(int descriptor, int level, int name, void* value, socklen_t* size)
{
    static const char* const told = std::getenv("OSTREL_TCP_INFO_SIZE");
    if (level != IPPROTO_TCP || name != TCP_INFO || told == nullptr || size == nullptr) {
        return original()(descriptor, level, name, value, size);
    }
    const auto most = static_cast<socklen_t>(std::strtoul(told, nullptr, 10));
    *size = std::min(*size, most);
    return original()(descriptor, level, name, value, size);
}
