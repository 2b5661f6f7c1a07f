/*
 * Open bursts on a thread form a stack linked through outer_; at_end appends to the innermost one,
 * and only the outermost destructor runs the posts.
 */
#include "base/wake_burst.hpp"

#include <functional>
#include <utility>

namespace plivon::base {
namespace {

thread_local WakeBurst* t_burst = nullptr;

}  // namespace

WakeBurst::WakeBurst() : outer_(t_burst) { t_burst = this; }

WakeBurst::~WakeBurst() {
    // Restored before the posts run, so an at_end called from a post runs at once instead of
    // growing the list being walked.
    t_burst = outer_;
    // A burst inside another is part of it.
    if (outer_ != nullptr) {
        for (auto& post : deferred_) outer_->deferred_.push_back(std::move(post));
        return;
    }
    for (auto& post : deferred_) post();
}

bool WakeBurst::open() { return t_burst != nullptr; }

void WakeBurst::at_end(std::function<void()> post) {
    if (t_burst == nullptr) {
        post();
        return;
    }
    t_burst->deferred_.push_back(std::move(post));
}

}  // namespace plivon::base
