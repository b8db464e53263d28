#pragma once
// What /proc tells the tests and benchmarks about other processes: who started
// whom (to find the program's WebKit web process) and how much CPU a process
// has used.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace varnex::test {

enum class Reach { Children, Descendants };

// The children (or all descendants) of `pid` whose command name starts with
// `name`; the kernel keeps 15 characters of it, so a longer `name` matches its
// first 15.
std::vector<pid_t> descendants_named(pid_t pid, const std::string& name,
                                     Reach reach = Reach::Descendants);

// User plus system CPU time of a process, all its threads, in seconds; nullopt
// once it is gone.
std::optional<double> cpu_seconds_of(pid_t pid);

}  // namespace varnex::test
