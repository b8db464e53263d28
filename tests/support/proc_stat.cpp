#include "tests/support/proc_stat.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace varnex::test {

namespace {

struct StatLine {
    std::string name;  // the command name, without its parentheses
    std::string rest;  // the fields after the name, from the state on
};

// The name may hold spaces and parentheses: it runs from the first '(' to the last ')'.
std::optional<StatLine> read_stat(const std::filesystem::path& file) {
    std::ifstream stat(file);
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    return StatLine{line.substr(open + 1, close - open - 1), line.substr(close + 2)};
}

}  // namespace

std::vector<pid_t> descendants_named(pid_t pid, const std::string& name, Reach reach) {
    std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, name)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string dir = entry.path().filename().string();
        if (dir.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto stat = read_stat(entry.path() / "stat");
        if (!stat) {
            continue;
        }
        std::istringstream rest(stat->rest);
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        procs[std::stoi(dir)] = {parent, stat->name};
    }
    std::vector<pid_t> found;
    std::vector<pid_t> frontier{pid};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& [child, info] : procs) {
            if (info.first == parent) {
                if (reach == Reach::Descendants) {
                    frontier.push_back(child);
                }
                if (info.second.rfind(name.substr(0, 15), 0) == 0) {
                    found.push_back(child);
                }
            }
        }
    }
    return found;
}

std::optional<double> cpu_seconds_of(pid_t pid) {
    const auto stat = read_stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return std::nullopt;
    }
    std::istringstream rest(stat->rest);
    std::string field;
    // Fields after the name: state is the 3rd of the line; utime and stime the 14th and 15th.
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stod(field);
        } else if (i == 15) {
            stime = std::stod(field);
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace varnex::test
