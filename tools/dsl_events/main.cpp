// dsl_events: the local listener of the daemon's announcements. Binds the
// event socket path and prints every value that arrives.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string path = argc > 1 ? argv[1] : "/var/tmp/dsl_event";
    if (argc > 2 || path == "-h" || path == "--help") {
        std::puts("usage: dsl_events [PATH]   (default /var/tmp/dsl_event)");
        return argc > 2 ? 2 : 0;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "dsl_events: path too long\n");
        return 2;
    }
    path.copy(addr.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("dsl_events");
        return 1;
    }
    std::printf("dsl_events: listening on %s\n", path.c_str());
    char text[64];
    for (ssize_t n; (n = recv(fd, text, sizeof text, 0)) >= 0;) {
        std::string value(text, static_cast<std::size_t>(n));
        if (!value.empty() && value.back() == '\n') value.pop_back();
        std::printf("dsl_events: %s\n", value.c_str());
    }
    std::perror("dsl_events");
    return 1;
}
