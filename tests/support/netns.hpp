#pragma once
// Network namespaces for the lab's test hosts. A NetNamespace is a named
// namespace (as `ip netns add` makes it, under /var/run/netns) owned by the
// object: it is deleted, with the files that `ip netns exec` lays over /etc
// for it, when the object goes. Sockets are put into a namespace by making
// them on a thread that has entered it (InNetNamespace); they stay there
// after the thread is gone, so a test's servers and clients live in its
// hosts while the test itself runs in the machine's own namespace.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "proxy/error.hpp"
#include "support/printers.hpp"

namespace debcache {

class NetNamespace {
public:
    // `ip netns add name`, with its loopback interface up.
    static Result<std::unique_ptr<NetNamespace>> Create(std::string name);
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    // Deletes the namespace. Processes still in it keep it alive, nameless,
    // until they end: whoever started them ends them first.
    ~NetNamespace();

    const std::string& name() const { return name_; }

    // `ip -n NAME args...`.
    Result<std::string> ip(const std::vector<std::string>& args) const;
    // argv run inside the namespace (`ip netns exec NAME argv...`).
    Result<std::string> run(const std::vector<std::string>& argv, std::string_view input = {}) const;
    // The command line that runs argv inside the namespace, to spawn it.
    std::vector<std::string> execArgs(const std::vector<std::string>& argv) const;

    // Writes /etc/netns/NAME/file, which `ip netns exec` binds over
    // /etc/file for the programs it runs (resolv.conf, hosts).
    Result<> setEtcFile(std::string_view file, std::string_view content);

private:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}

    std::string name_;
    bool etcDir_ = false;
};

// Moves the calling thread into the named namespace for the rest of its
// life (the thread of a server or client that lives there).
Result<> EnterNetNamespace(const std::string& name);

// Runs fn on a thread of its own that has entered the named namespace, and
// returns fn's result (a Result<...>). Failing to enter is that result's error.
template <typename F>
auto InNetNamespace(const std::string& name, F&& fn) -> std::invoke_result_t<F> {
    std::optional<std::invoke_result_t<F>> result;
    std::thread worker([&] {
        if (auto entered = EnterNetNamespace(name); !entered) {
            result.emplace(std::unexpected(entered.error()));
        } else {
            result.emplace(fn());
        }
    });
    worker.join();
    return std::move(*result);
}

// Names for a test process's namespaces: prefix, then its pid and a
// sequence number ("dclab1234-7"); the caller appends a role.
std::string UniqueNamespaceName(std::string_view prefix);

// Deletes namespaces (and their /etc/netns files) whose name prefix+PID...
// says a process made them that no longer runs, as one killed at a time-out
// leaves them; processes still inside them (the lab's daemons) are killed.
void RemoveLeftoverNamespaces(std::string_view prefix);

}  // namespace debcache
