#include "proxy/upstream/idle_limit.hpp"

#include "proxy/duration.hpp"

namespace debcache {
namespace {

// Written once at start, before the loops run any transfer.
std::chrono::milliseconds processLimit = IdleLimit::defaultLimit;

}  // namespace

void IdleLimit::SetLimit(std::chrono::milliseconds limit) { processLimit = limit; }

std::chrono::milliseconds IdleLimit::Limit() { return processLimit; }

IdleLimit::IdleLimit(boost::asio::io_context& ioc, std::function<void(std::string)> expired)
    : limit_(processLimit), expired_(std::move(expired)), timer_(ioc) {}

IdleLimit::~IdleLimit() {
    *alive_ = false;
    timer_.cancel();
}

void IdleLimit::start() {
    running_ = true;
    paused_ = false;
    heard();
    arm(last_ + limit_);
}

void IdleLimit::resume() {
    if (!paused_) return;
    paused_ = false;
    if (!running_) return;
    heard();
    if (!pending_) arm(last_ + limit_);
}

void IdleLimit::end() {
    running_ = false;
    pending_ = false;
    ++generation_;
    timer_.cancel();
}

void IdleLimit::arm(Clock::time_point at) {
    // Moving the expiry cancels the wait before, whose handler then finds
    // its generation gone.
    const uint64_t generation = ++generation_;
    pending_ = true;
    timer_.expires_at(at);
    timer_.async_wait([this, alive = alive_, generation](boost::system::error_code ec) {
        if (!*alive || generation != generation_) return;
        pending_ = false;
        if (!ec) fired();
    });
}

void IdleLimit::fired() {
    // Paused: resume arms it again.
    if (!running_ || paused_) return;
    const auto due = last_ + limit_;
    if (Clock::now() < due) return arm(due);
    running_ = false;
    expired_("the remote sent nothing for " + DurationString(limit_));
}

}  // namespace debcache
