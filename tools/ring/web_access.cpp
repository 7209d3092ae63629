/*
 * Turns the listen text into a host and port, tells whether that host is loopback, makes and
 * compares tokens, and finds out why listening failed. The functions share no state; the caller
 * parses first, makes a token only for a host that is not loopback, and asks for the bind error
 * after a failed bind.
 */
#include "web_access.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace ringtool::web {

std::optional<Listen> parse_listen(const std::string &text, std::string &error) {
    Listen l;
    std::string port = text;
    // Splitting at the last colon keeps those inside "[::1]:8080" in the host; without a colon,
    // the text is all port and the default host stays.
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        l.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (l.host.size() > 2 && l.host.front() == '[' && l.host.back() == ']')
            l.host = l.host.substr(1, l.host.size() - 2);
        if (l.host.empty() || l.host.size() > 253) {
            error = "expected [ADDR:]PORT, e.g. 8080, 127.0.0.1:8080 or 0.0.0.0:8080, not '" +
                    text + "'";
            return std::nullopt;
        }
    }
    // Length and digits are tested first, so std::stoul cannot throw; 65536 passes both and fails
    // the range.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
        error =
            "expected [ADDR:]PORT with a TCP port 0 to 65535 (0: any free one), not '" + text + "'";
        return std::nullopt;
    }
    l.port = static_cast<int>(std::stoul(port));
    return l;
}

bool is_loopback(const std::string &host) {
    if (host == "localhost" || host == "::1")
        return true;
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string new_token() {
    std::random_device rd;
    std::string t;
    static const char *digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        t += digits[rd() & 15];
    return t;
}

bool same_token(const std::string &a, const std::string &b) {
    unsigned diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

std::string bind_error(const std::string &host, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return "no such address";
    std::string why = "cannot listen there";
    // Repeats the bind on a throwaway socket to get errno; if it now succeeds, the general text
    // stands.
    const int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0)
            why = errno == EADDRINUSE ? "the port is in use" : std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return why;
}

} // namespace ringtool::web
