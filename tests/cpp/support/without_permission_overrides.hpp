#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Drops the capabilities with which root reads, writes, searches, owns and
// changes the mode of any file, so that file permissions and ownership hold
// for the calling process as for any user.
inline bool dropPermissionOverrides()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const std::uint32_t overrides = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER) |
                                    (1U << CAP_FSETID) | (1U << CAP_CHOWN);
    data[0].effective &= ~overrides;
    data[0].permitted &= ~overrides;
    data[0].inheritable &= ~overrides;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` in a child process with the umask given and gives the text the
// body gave: "child failed" when it could not run or did not end within 10 s.
// The child runs nothing of the test's threads; what the body needs of them
// it makes itself.
inline std::string inAChild(const std::function<std::string()>& body, mode_t mask = 022)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        ::close(channel[0]);
        ::umask(mask);
        const std::string text = body();
        const bool written = ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        std::_Exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    std::string text;
    char piece[256];
    for (ssize_t n; (n = ::read(channel[0], piece, sizeof piece)) > 0;) {
        text.append(piece, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed";
    }
    return text;
}

// Runs `body` as inAChild does, in a child that may not override file
// permissions or ownership.
inline std::string withoutPermissionOverrides(const std::function<std::string()>& body, mode_t mask = 022)
{
    return inAChild([&] { return dropPermissionOverrides() ? body() : std::string("capabilities not dropped"); },
                    mask);
}
