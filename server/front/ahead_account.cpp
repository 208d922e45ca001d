#include "server/front/ahead_account.h"

namespace nimbo {

AheadAccount& AheadAccount::process() {
    static AheadAccount account;
    return account;
}

bool AheadAccount::take(uint64_t bytes, uint64_t cap) {
    uint64_t now = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > cap || now > cap - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

bool AheadAccount::take_worker_body() {
    size_t now = worker_bodies_.load(std::memory_order_relaxed);
    do {
        if (now >= kBodiesOnWorkers) return false;
    } while (!worker_bodies_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

AheadAccount::Share::~Share() {
    account_.give(held_);
    give_worker_body();
}

bool AheadAccount::Share::take(uint64_t bytes, uint64_t cap) {
    if (!account_.take(bytes, cap)) return false;
    held_ += bytes;
    return true;
}

void AheadAccount::Share::add(uint64_t bytes) {
    account_.add(bytes);
    held_ += bytes;
}

void AheadAccount::Share::give(uint64_t bytes) {
    account_.give(bytes);
    held_ -= bytes;
}

bool AheadAccount::Share::take_worker_body() {
    if (!worker_body_) worker_body_ = account_.take_worker_body();
    return worker_body_;
}

void AheadAccount::Share::give_worker_body() {
    if (worker_body_) account_.give_worker_body();
    worker_body_ = false;
}

}  // namespace nimbo
