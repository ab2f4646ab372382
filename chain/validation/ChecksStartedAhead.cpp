/*
 * Keeps the live scopes of each thread as a linked stack: construction pushes onto innermost,
 * destruction restores outer_, and find walks from the newest outwards. Scopes must therefore end
 * in reverse order of construction, as local variables do.
 */
#include "chain/validation/ChecksStartedAhead.h"

namespace {

thread_local ChecksStartedAhead* innermost = nullptr;

}  // namespace

ChecksStartedAhead::ChecksStartedAhead(std::span<const Transaction> transactions, TransactionChecks& checks) noexcept
    : transactions_(transactions), checks_(checks), outer_(innermost) {
    innermost = this;
}

ChecksStartedAhead::~ChecksStartedAhead() { innermost = outer_; }

TransactionChecks* ChecksStartedAhead::find(std::span<const Transaction> transactions) noexcept {
    for (ChecksStartedAhead* scope = innermost; scope != nullptr; scope = scope->outer_) {
        if (scope->transactions_.data() == transactions.data() && scope->transactions_.size() == transactions.size()) {
            return &scope->checks_;
        }
    }
    return nullptr;
}
