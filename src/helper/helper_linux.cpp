// The root helper on Linux: started once per application session through
// pkexec (or directly when the application already runs as root), it speaks
// only over its standard input and output and runs one proxy core at a time
// for the tunnel.
//
// Root acts on nothing a user's process can change: the document comes over
// the pipe and must pass the allow-list, the rule sets are written from the
// bytes that came with it into a folder the helper made for itself, the core
// is the root-owned file beside the helper, opened without following links,
// and its control API is reported only once the core itself listens there.
// The core runs as the invoking user with only the capabilities a tunnel
// needs (as uid 0 with only those where the TUN device is root's alone); it
// dies with the helper, and the helper ends it and removes its folder when
// the application's end of the pipe closes.

#include "helper/firewall_linux.h"
#include "helper/helper_options.h"
#include "runtime/helper/document_policy.h"
#include "runtime/helper/helper_wire.h"
#include "runtime/helper/listener_owner.h"
#include "runtime/helper/trusted_file.h"

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quorvel::helper {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A core that ignores SIGTERM is killed after this long.
constexpr milliseconds kStopGrace{3000};
// How often the control API's listener is looked for while the core starts.
constexpr milliseconds kListenerPoll{20};
// Looked for at most this long; the application has its own, shorter limit.
constexpr milliseconds kListenerWait{120000};

// The capabilities a tunnel needs: the TUN device, routes and rules
// (NET_ADMIN), binding to an interface and raw sockets (NET_RAW), and low
// ports (NET_BIND_SERVICE).
constexpr int kCoreCapabilities[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// Whether the user could open the file for reading and writing by its mode
// bits alone (owner, one of the user's groups, or others).
bool userMayOpen(const std::string& path, uid_t uid, gid_t gid, const char* name) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    constexpr mode_t others = S_IROTH | S_IWOTH;
    constexpr mode_t group = S_IRGRP | S_IWGRP;
    constexpr mode_t owner = S_IRUSR | S_IWUSR;
    if (st.st_uid == uid) return (st.st_mode & owner) == owner;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(name, gid, groups.data(), &count) < 0) count = 0;
    groups.resize(std::size_t(count));
    for (const gid_t g : groups)
        if (g == st.st_gid) return (st.st_mode & group) == group;
    return (st.st_mode & others) == others;
}

class Helper {
public:
    explicit Helper(HelperOptions options) : options_(std::move(options)) {}

    int run();

private:
    void send(const Message& message) {
        if (!writeAll(STDOUT_FILENO, encodeFrame(message))) outputClosed_ = true;
    }
    void sendEvent(const char* name, Message fields = Message::object()) {
        Message message = Message::object();
        message["event"] = name;
        for (auto& [key, value] : fields.items()) message[key] = value;
        send(message);
    }
    void refuse(const std::string& reason) { sendEvent(event::refused, {{"reason", reason}}); }
    void fail(const std::string& reason) { sendEvent(event::failed, {{"reason", reason}}); }

    bool makeFolder();
    void removeFolder();
    void clearFiles();
    bool writeFile(const std::string& name, const std::string& bytes);

    void handle(const Message& request);
    void start(const Message& request);
    void block(const Message& request);
    void unblock();
    void stopCore(bool requested);
    void reap(int status, bool requested);
    void readOutput();
    void flushOutputLine(bool force);
    void feedCore();
    void lookForListener();

    HelperOptions options_;
    uid_t coreUid_ = 0;
    gid_t coreGid_ = 0;
    std::string folder_;
    int folderFd_ = -1;
    std::vector<std::string> files_;

    pid_t core_ = -1;
    int coreInput_ = -1;
    int coreOutput_ = -1;
    std::string pendingInput_;
    std::size_t inputOffset_ = 0;
    std::string partialLine_;
    int apiPort_ = 0;
    bool apiReported_ = false;
    Clock::time_point startedAt_{};
    bool outputClosed_ = false;
    Firewall firewall_;
};

// ---- the folder --------------------------------------------------------------

bool Helper::makeFolder() {
    // /run is root's and memory-backed; the temporary folder only where there
    // is no /run. mkdtemp makes a new folder with a random name either way.
    for (const char* base : {"/run", "/tmp"}) {
        struct stat st {};
        if (::lstat(base, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) continue;
        std::string pattern = std::string(base) + "/quorvel-helper-XXXXXX";
        if (!::mkdtemp(pattern.data())) continue;
        const int fd = ::open(pattern.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat made {};
        if (fd < 0 || ::fstat(fd, &made) != 0 || made.st_uid != 0) {
            if (fd >= 0) ::close(fd);
            ::rmdir(pattern.c_str());
            continue;
        }
        // The core reads its rule sets from here with the user's rights;
        // nobody else may look in, and only root may write.
        const int real = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (real < 0 || ::fchown(real, 0, coreGid_) != 0 || ::fchmod(real, 0750) != 0) {
            if (real >= 0) ::close(real);
            ::close(fd);
            ::rmdir(pattern.c_str());
            continue;
        }
        ::close(fd);
        folderFd_ = real;
        folder_ = pattern;
        return true;
    }
    return false;
}

void Helper::clearFiles() {
    for (const std::string& name : files_) ::unlinkat(folderFd_, name.c_str(), 0);
    files_.clear();
}

void Helper::removeFolder() {
    if (folderFd_ < 0) return;
    clearFiles();
    ::close(folderFd_);
    folderFd_ = -1;
    ::rmdir(folder_.c_str());
}

bool Helper::writeFile(const std::string& name, const std::string& bytes) {
    const int fd = ::openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    files_.push_back(name);
    const bool written = ::fchown(fd, 0, coreGid_) == 0 && writeAll(fd, bytes);
    return ::close(fd) == 0 && written;
}

// ---- requests ------------------------------------------------------------------

void Helper::handle(const Message& request) {
    const std::optional<std::string> name = textMember(request, "op");
    if (name == op::start) return start(request);
    if (name == op::block) return block(request);
    if (name == op::unblock) return unblock();
    if (name == op::stop) {
        if (core_ > 0) stopCore(true);
        else sendEvent(event::stopped, {{"code", 0}, {"signal", 0}, {"requested", true}});
        return;
    }
    refuse("unknown request \"" + name.value_or(std::string()) + "\"");
}

void Helper::start(const Message& request) {
    const auto documentIt = request.find("document");
    const auto filesIt = request.find("files");
    if (documentIt == request.end() || !documentIt->is_object()) return refuse("the request carries no document");
    DocumentPolicy policy;
    policy.allowLocalInbound = options_.allowLocalInbound;
    std::vector<std::pair<std::string, std::string>> files;
    if (filesIt != request.end()) {
        if (!filesIt->is_object() || filesIt->size() > 8) return refuse("the rule sets are not an object of at most 8 files");
        for (const auto& [fileName, encoded] : filesIt->items()) {
            if (!ruleSetFileName(fileName)) return refuse("\"" + fileName + "\" is not a rule-set file name");
            if (!encoded.is_string()) return refuse("the rule set " + fileName + " is not Base64 text");
            const std::string& text = encoded.get_ref<const std::string&>();
            std::string bytes(text.size() / 4 * 3 + 3, '\0');
            std::size_t length = 0;
            if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                                  &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
                return refuse("the rule set " + fileName + " is not Base64 text");
            bytes.resize(length);
            files.emplace_back(fileName, std::move(bytes));
            policy.ruleSetFiles.insert(fileName);
        }
    }
    const Message& document = *documentIt;
    if (std::optional<std::string> why = refusal(document, policy)) return refuse(*why);

    // One core at a time: the previous one ends before the next starts.
    if (core_ > 0) stopCore(true);

    clearFiles();
    for (const auto& [fileName, bytes] : files)
        if (!writeFile(fileName, bytes)) return fail("cannot write the rule set " + fileName + " into " + folder_);

    TrustedFile core = openTrustedFile(options_.corePath);
    if (core.fd < 0) return fail("the core cannot run with the tunnel's rights: " + core.reason);

    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        ::close(core.fd);
        return fail(std::string("cannot make pipes for the core: ") + std::strerror(errno));
    }
    const pid_t helperPid = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(core.fd);
        for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
        return fail(std::string("cannot start the core: ") + std::strerror(errno));
    }
    if (child == 0) {
        // The child: only async-signal-safe calls from here to exec.
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        // The core's working folder is the helper's: its rule sets are
        // named there by plain file names.
        if (::fchdir(folderFd_) != 0) ::_exit(120);
        ::dup2(core.fd, 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Only the tunnel's capabilities survive: the bounding set is cut to
        // them (so even uid 0 gets no others at exec), and under the
        // invoking user's ids they are kept as ambient ones.
        for (int cap = 0; cap <= 63; ++cap) {
            bool keep = false;
            for (int wanted : kCoreCapabilities) keep = keep || cap == wanted;
            if (!keep && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
        }
        if (::setgroups(0, nullptr) != 0 || ::setresgid(coreGid_, coreGid_, coreGid_) != 0) ::_exit(121);
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresuid(coreUid_, coreUid_, coreUid_) != 0) ::_exit(122);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        for (int cap : kCoreCapabilities) {
            data[0].effective |= 1U << cap;
            data[0].permitted |= 1U << cap;
            data[0].inheritable |= 1U << cap;
        }
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(123);
        if (coreUid_ != 0)
            for (int cap : kCoreCapabilities)
                if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) ::_exit(124);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(125);
        // Set after the change of ids, which clears it: the core ends with
        // the helper, also when the helper is killed. SIGTERM, so that it
        // takes its routes and rules along as on any stop.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0 || ::getppid() != helperPid) ::_exit(126);
        std::vector<char*> argv;
        for (std::string& a : options_.coreArguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : options_.coreEnvironment) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::syscall(SYS_execveat, 3, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        ::_exit(127);
    }
    ::close(core.fd);
    ::close(input[0]);
    ::close(output[1]);
    core_ = child;
    coreInput_ = input[1];
    coreOutput_ = output[0];
    ::fcntl(coreInput_, F_SETFL, O_NONBLOCK);
    ::fcntl(coreOutput_, F_SETFL, O_NONBLOCK);
    pendingInput_ = document.dump();
    inputOffset_ = 0;
    partialLine_.clear();
    apiPort_ = controlApiPort(document).value_or(0);
    apiReported_ = false;
    startedAt_ = Clock::now();
    sendEvent(event::started, {{"pid", child}});
    feedCore();
}

// ---- the firewall block ------------------------------------------------------

void Helper::block(const Message& request) {
    BlockPlan plan;
    for (const auto& [key, value] : request.items()) {
        if (key == "op") continue;
        if (key == "service") {
            if (!value.is_array() || value.size() > kMaxServiceEndpoints)
                return refuse("the block's service is not a list of at most " + std::to_string(kMaxServiceEndpoints) + " endpoints");
            for (const Message& entry : value) {
                const std::optional<std::string> address = textMember(entry, "address");
                const auto port = entry.is_object() ? entry.find("port") : entry.end();
                const bool whole = port != entry.end() && port->is_number_integer();
                const auto endpoint = address && whole ? serviceEndpoint(*address, port->get<long long>()) : std::nullopt;
                if (!endpoint) return refuse("the block's service endpoint is not an IP address with a port");
                plan.service.push_back(*endpoint);
            }
            continue;
        }
        if (!value.is_boolean()) return refuse("the block's \"" + key + "\" is not true or false");
        if (key == "local_network") plan.allowLocalNetwork = value.get<bool>();
        else if (key == "lockdown") plan.lockdown = value.get<bool>();
        else return refuse("the block takes no \"" + key + "\"");
    }
    if (options_.firewall) {
        if (const std::string why = firewall_.hold(plan); !why.empty()) {
            sendEvent(event::blockFailed, {{"reason", why}});
            return;
        }
    }
    sendEvent(event::blocked, {{"lockdown", plan.lockdown}, {"local_network", plan.allowLocalNetwork}});
}

void Helper::unblock() {
    if (options_.firewall) {
        if (const std::string why = firewall_.lift(); !why.empty()) {
            sendEvent(event::blockFailed, {{"reason", why}});
            return;
        }
    }
    sendEvent(event::unblocked);
}

void Helper::feedCore() {
    while (coreInput_ >= 0 && inputOffset_ < pendingInput_.size()) {
        const ssize_t n = ::write(coreInput_, pendingInput_.data() + inputOffset_, pendingInput_.size() - inputOffset_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            break;
        }
        inputOffset_ += std::size_t(n);
    }
    if (coreInput_ >= 0) {
        ::close(coreInput_);
        coreInput_ = -1;
        pendingInput_.clear();
    }
}

void Helper::flushOutputLine(bool force) {
    for (;;) {
        const auto newline = partialLine_.find('\n');
        if (newline == std::string::npos) {
            if (!force && partialLine_.size() < kMaxOutputLine) return;
            if (partialLine_.empty()) return;
        }
        const std::size_t end = newline == std::string::npos ? partialLine_.size() : newline;
        std::string line = partialLine_.substr(0, std::min(end, kMaxOutputLine));
        partialLine_.erase(0, newline == std::string::npos ? std::min(end, kMaxOutputLine) : newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        sendEvent(event::output, {{"line", line}});
    }
}

void Helper::readOutput() {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(coreOutput_, buffer, sizeof buffer);
        if (n > 0) {
            partialLine_.append(buffer, std::size_t(n));
            flushOutputLine(false);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // The core and everything it started closed their output.
        flushOutputLine(true);
        ::close(coreOutput_);
        coreOutput_ = -1;
        return;
    }
}

void Helper::lookForListener() {
    if (core_ <= 0 || apiReported_ || apiPort_ == 0) return;
    if (Clock::now() - startedAt_ > kListenerWait) return;
    switch (listenerOwner(core_, apiPort_)) {
    case ListenerOwner::process:
        apiReported_ = true;
        sendEvent(event::api, {{"port", apiPort_}});
        break;
    case ListenerOwner::other:
        // The secret must not go there: the core cannot serve this attempt.
        apiReported_ = true;
        fail("another program listens on the control API port " + std::to_string(apiPort_));
        stopCore(false);
        break;
    case ListenerOwner::none:
        break;
    }
}

void Helper::reap(int status, bool requested) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (coreOutput_ >= 0) readOutput();
    if (coreOutput_ >= 0) {
        flushOutputLine(true);
        ::close(coreOutput_);
        coreOutput_ = -1;
    }
    if (coreInput_ >= 0) {
        ::close(coreInput_);
        coreInput_ = -1;
    }
    core_ = -1;
    apiPort_ = 0;
    sendEvent(event::stopped, {{"code", code}, {"signal", signal}, {"requested", requested}});
}

void Helper::stopCore(bool requested) {
    if (core_ <= 0) return;
    ::kill(core_, SIGTERM);
    const auto deadline = Clock::now() + kStopGrace;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(core_, &status, WNOHANG);
        if (done == core_) break;
        if (done < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(core_, SIGKILL);
            while (::waitpid(core_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (coreOutput_ >= 0) readOutput();
        ::usleep(10000);
    }
    reap(status, requested);
}

// ---- the loop --------------------------------------------------------------------

int Helper::run() {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &children, nullptr);
    const int childFd = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);

    if (::geteuid() != 0) {
        fail("the helper needs administrator rights");
        return 1;
    }
    if (sodium_init() < 0) {
        fail("the helper cannot initialise its cryptography library");
        return 1;
    }
    coreUid_ = options_.coreUid;
    const passwd* account = ::getpwuid(coreUid_);
    if (!account) {
        fail("the invoking user " + std::to_string(coreUid_) + " is unknown");
        return 1;
    }
    coreGid_ = account->pw_gid;
    if (coreUid_ != 0 && !userMayOpen(options_.tunDevice, coreUid_, coreGid_, account->pw_name)) {
        // The TUN device is root's alone here (desktop systems let every
        // user open it, and leave the rights to the capability): the core
        // keeps uid 0, but with only the tunnel's capabilities.
        coreUid_ = 0;
        coreGid_ = 0;
    }
    if (!makeFolder()) {
        fail("the helper cannot create its folder in /run or /tmp");
        return 1;
    }
    sendEvent(event::ready, {{"version", options_.version}, {"core_user", coreUid_}});

    FrameReader reader;
    bool inputOpen = true;
    while (inputOpen && !outputClosed_) {
        pollfd fds[4];
        int count = 0;
        fds[count++] = {STDIN_FILENO, POLLIN, 0};
        fds[count++] = {childFd, POLLIN, 0};
        const int outputAt = coreOutput_ >= 0 ? count : -1;
        if (coreOutput_ >= 0) fds[count++] = {coreOutput_, POLLIN, 0};
        const int inputAt = coreInput_ >= 0 ? count : -1;
        if (coreInput_ >= 0) fds[count++] = {coreInput_, POLLOUT, 0};
        const bool watching = core_ > 0 && !apiReported_ && apiPort_ != 0;
        const int ready = ::poll(fds, nfds_t(count), watching ? int(kListenerPoll.count()) : -1);
        if (ready < 0 && errno != EINTR) break;

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                inputOpen = false;
            } else if (n > 0) {
                if (!reader.feed(std::string_view(buffer, std::size_t(n)))) {
                    refuse(reader.error());
                    inputOpen = false;
                }
                while (auto request = reader.next()) handle(*request);
            }
        }
        if (inputAt >= 0 && (fds[inputAt].revents & (POLLOUT | POLLERR | POLLHUP))) feedCore();
        if (outputAt >= 0 && (fds[outputAt].revents & (POLLIN | POLLHUP | POLLERR)) && coreOutput_ >= 0) readOutput();
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(childFd, &info, sizeof info) == sizeof info) {
            }
            int status = 0;
            if (core_ > 0 && ::waitpid(core_, &status, WNOHANG) == core_) reap(status, false);
            while (::waitpid(-1, &status, WNOHANG) > 0) {
            }
        }
        lookForListener();
    }

    // The application quit or crashed: nothing of the tunnel stays, and the
    // block only in lockdown (which is meant to outlive the application).
    stopCore(true);
    removeFolder();
    if (firewall_.held() && !firewall_.lockdown()) firewall_.lift();
    return 0;
}

}  // namespace

int runHelper(HelperOptions options) { return Helper(std::move(options)).run(); }

}  // namespace quorvel::helper
