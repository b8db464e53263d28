#include "core/async/wait_list.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace varnex::detail {

void Waiter::complete(boost::system::error_code ec) && {
    asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

void complete_all(std::vector<Waiter> waiters, boost::system::error_code ec) {
    for (auto& waiter : waiters) {
        std::move(waiter).complete(ec);
    }
}

// Installed in a waiter's cancellation slot. Holds everything weakly: it may be invoked
// after the wait completed, even after its primitive is gone, and then does nothing.
struct WaitList::Cancel {
    std::weak_ptr<SyncState> owner;
    WaitList* list;  // valid while `owner` is alive: the list is one of its members
    std::weak_ptr<Waiter> waiter;

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) {
            return;
        }
        auto alive = owner.lock();
        if (!alive) {
            return;
        }
        wake(
            *alive,
            [this]() -> std::vector<Waiter> {
                auto queued = waiter.lock();  // expired once taken: the wait is completing
                if (!queued) {
                    return {};
                }
                auto& waiters = list->waiters_;
                const auto at = std::find(waiters.begin(), waiters.end(), queued);
                if (at == waiters.end()) {
                    return {};
                }
                waiters.erase(at);
                std::vector<Waiter> aborted;
                aborted.push_back(std::move(*queued));
                return aborted;
            },
            asio::error::operation_aborted);
    }
};

void WaitList::push(std::weak_ptr<SyncState> owner, Waiter waiter_) {
    auto slot = asio::get_associated_cancellation_slot(waiter_.handler);
    auto waiter = std::make_shared<Waiter>(std::move(waiter_));
    if (slot.is_connected()) {
        slot.template emplace<Cancel>(Cancel{std::move(owner), this, waiter});
    }
    waiters_.push_back(std::move(waiter));
}

std::vector<Waiter> WaitList::take_all() {
    std::vector<Waiter> taken;
    taken.reserve(waiters_.size());
    for (auto& waiter : waiters_) {
        taken.push_back(std::move(*waiter));
    }
    waiters_.clear();
    return taken;
}

std::vector<Waiter> WaitList::take_front() {
    std::vector<Waiter> taken;
    if (!waiters_.empty()) {
        taken.push_back(std::move(*waiters_.front()));
        waiters_.pop_front();
    }
    return taken;
}

}  // namespace varnex::detail
