// The chain-state locks taken together, always in the node's one order:
// chainMutex, then utxoMutex, then mempoolMutex; released in reverse when
// the guard leaves scope. Every place that holds more than one of them
// takes them through these guards, so the order is written once.
//
// `State` is the owner of the three mutexes (Node); the guards name its
// members, so a caller cannot pass them in another order.
#pragma once

#include <mutex>
#include <type_traits>

// chainMutex, then utxoMutex.
template <class State>
class [[nodiscard]] ChainUtxoLock {
public:
    explicit ChainUtxoLock(const State& state) : chain_(state.chainMutex), utxo_(state.utxoMutex) {}
    ChainUtxoLock(const ChainUtxoLock&) = delete;
    ChainUtxoLock& operator=(const ChainUtxoLock&) = delete;

private:
    // Members are built in declaration order and destroyed in reverse.
    std::lock_guard<std::remove_cvref_t<decltype(State::chainMutex)>> chain_;
    std::lock_guard<std::remove_cvref_t<decltype(State::utxoMutex)>> utxo_;
};

// chainMutex, then utxoMutex, then mempoolMutex.
template <class State>
class [[nodiscard]] ChainUtxoMempoolLock {
public:
    explicit ChainUtxoMempoolLock(const State& state)
        : chain_(state.chainMutex), utxo_(state.utxoMutex), mempool_(state.mempoolMutex) {}
    ChainUtxoMempoolLock(const ChainUtxoMempoolLock&) = delete;
    ChainUtxoMempoolLock& operator=(const ChainUtxoMempoolLock&) = delete;

private:
    std::lock_guard<std::remove_cvref_t<decltype(State::chainMutex)>> chain_;
    std::lock_guard<std::remove_cvref_t<decltype(State::utxoMutex)>> utxo_;
    std::lock_guard<std::remove_cvref_t<decltype(State::mempoolMutex)>> mempool_;
};
