// Where `ring web` listens and who may press: the --listen address, whether it is loopback (any
// viewer may control) or not (only with the token printed at start), and why binding failed.
#pragma once
#include <optional>
#include <string>

namespace ringtool::web {

struct Listen {
    std::string host = "127.0.0.1";
    int port = 8080;
};

// "[ADDR:]PORT" (an IPv6 address in brackets); nullopt with `error` set when it is not one.
std::optional<Listen> parse_listen(const std::string &text, std::string &error);
bool is_loopback(const std::string &host);
// 32 random hexadecimal digits.
std::string new_token();
// Compares without stopping at the first difference, so that the time taken tells nothing.
bool same_token(const std::string &a, const std::string &b);
// Why binding failed, as the system says it (httplib only says that it did).
std::string bind_error(const std::string &host, int port);

} // namespace ringtool::web
