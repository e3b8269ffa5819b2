// Test fixtures for the fallbacks: a throw-away certificate authority with a certificate for
// 127.0.0.1 (made with the openssl command), free loopback ports, and child processes that are
// killed when the fixture goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawnp so children inherit the test's environment.
extern char** environ;

namespace kestrune::relay::test {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs through the shell. Any non-zero status, including a shell that fails to start, throws with
// the command text.
inline void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// A CA and a server certificate for 127.0.0.1 and localhost, in a fresh temporary folder.
struct TestCertificates {
    std::filesystem::path dir;
    std::filesystem::path ca_pem, cert_pem, key_pem;

    // mkdtemp rewrites the XXXXXX in place, so pattern then names the new folder. The chain makes
    // a self-signed CA, then a key and request, then a subjectAltName file, then signs the request
    // with the CA. Each step runs only if the one before succeeded, and the certificates last two
    // days.
    TestCertificates() {
        char pattern[] = "/tmp/relay-http-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        ca_pem = dir / "ca.pem";
        cert_pem = dir / "cert.pem";
        key_pem = dir / "key.pem";
        const std::string d = dir.string();
        run_or_throw("cd " + d +
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                     " -subj /CN=relay-test-ca -keyout ca.key -out ca.pem 2>/dev/null"
                     " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                     " -subj /CN=127.0.0.1 -keyout key.pem -out cert.csr 2>/dev/null"
                     " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
                     " && openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                     " -extfile ext.cnf -out cert.pem 2>/dev/null");
    }
    // Removes the folder with its keys; errors are ignored so the destructor cannot throw.
    ~TestCertificates() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string ca() const { return read_file(ca_pem); }
};

// addr is zeroed, so binding port 0 lets the kernel pick a free port, which getsockname reads back
// before the socket is closed.
inline int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A successful connect means something is listening; the socket is closed either way.
inline bool port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// A child process with its output in a file; killed and reaped on destruction.
class ChildProcess {
public:
    // The log is opened as the child's stdout, truncated and with mode 0600, and stderr is
    // duplicated onto it so both streams land in one file. argv is taken by value so the char
    // pointers stay valid until the spawn. posix_spawnp searches PATH for argv[0].
    ChildProcess(std::vector<std::string> argv, const std::filesystem::path& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // SIGKILL cannot be caught, and waitpid reaps the child so no zombie remains.
    ~ChildProcess() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

inline void wait_for_port(int port) {
    // Polls up to 200 times, 25 ms apart (about five seconds), then checks once more before
    // throwing.
    for (int i = 0; i < 200 && !port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!port_accepts(port)) throw std::runtime_error("server did not start on port " + std::to_string(port));
}

}  // namespace kestrune::relay::test
