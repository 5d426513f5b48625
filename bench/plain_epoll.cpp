// plain-epoll: the static benchmark's physical limit. `threads` event loops,
// each with its own listener on the port (SO_REUSEPORT) and its own epoll
// set, answer GET for the files of a folder from memory: keep-alive as the
// request asks, no log, no checks, TCP_NODELAY. What loopback and the
// kernel's socket calls allow on this machine, beside nginx and Zentrolink.
//   plain-epoll PORT FOLDER THREADS
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> files;  // "/name" -> body, read once
int port = 0;

struct Client {
    int fd;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool closing = false;
};

std::string answer(const std::string& request, bool* close) {
    size_t space = request.find(' ');
    size_t end = request.find(' ', space + 1);
    std::string path = space == std::string::npos ? "" : request.substr(space + 1, end - space - 1);
    *close = request.find("Connection: close") != std::string::npos ||
             request.find("Connection: Close") != std::string::npos;
    auto found = files.find(path);
    std::string body = found == files.end() ? "" : found->second;
    std::string head = found == files.end() ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += *close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    return head + body;
}

// Sends what is pending; false when the client is done with.
bool flush(Client* client) {
    while (client->sent < client->out.size()) {
        ssize_t n = send(client->fd, client->out.data() + client->sent, client->out.size() - client->sent,
                         MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN;
        client->sent += static_cast<size_t>(n);
    }
    client->out.clear();
    client->sent = 0;
    return !client->closing;
}

void loop() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 511) != 0) {
        perror("plain-epoll: listen");
        exit(1);
    }
    int poller = epoll_create1(0);
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    epoll_event ready[64];
    char buffer[16384];
    for (;;) {
        int count = epoll_wait(poller, ready, 64, -1);
        for (int i = 0; i < count; ++i) {
            Client* client = static_cast<Client*>(ready[i].data.ptr);
            if (!client) {
                for (;;) {
                    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (fd < 0) break;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    Client* fresh = new Client{fd, "", "", 0, false};
                    epoll_event added = {};
                    added.events = EPOLLIN | EPOLLOUT | EPOLLET;
                    added.data.ptr = fresh;
                    epoll_ctl(poller, EPOLL_CTL_ADD, fd, &added);
                }
                continue;
            }
            bool alive = true;
            for (;;) {
                ssize_t n = recv(client->fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    client->in.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0 || errno != EAGAIN) alive = false;
                break;
            }
            size_t end;
            while (alive && !client->closing && (end = client->in.find("\r\n\r\n")) != std::string::npos) {
                bool close = false;
                client->out += answer(client->in.substr(0, end), &close);
                client->in.erase(0, end + 4);
                client->closing = close;
            }
            if (alive && !client->out.empty()) alive = flush(client);
            else if (client->closing && client->out.empty()) alive = false;
            if (!alive) {
                close(client->fd);
                delete client;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: plain-epoll PORT FOLDER THREADS\n");
        return 2;
    }
    port = atoi(argv[1]);
    int threads = atoi(argv[3]);
    DIR* folder = opendir(argv[2]);
    if (!folder || port <= 0 || threads < 1) return 2;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string(argv[2]) + "/" + entry->d_name, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        files["/" + std::string(entry->d_name)] = body.str();
    }
    closedir(folder);
    std::vector<std::thread> loops;
    for (int i = 0; i < threads; ++i) loops.emplace_back(loop);
    for (std::thread& one : loops) one.join();
    return 0;
}
