// The MEMPOOL_ADDRESS_STATE answer built from the chain state's mempool view
// of one address: ids and hashes decoded to 32 bytes, indexes and amounts
// checked, the change flag of form 2. A pure function. The view may hold
// millions of entries while the answer's frame holds 64 KiB, so its size is
// computed from the counts and refused before anything is built.
#pragma once

#include "chain/Node.h"
#include "net/wire/LightClientWire.h"

// The answer for `form`. Throws std::runtime_error "mempool address state
// exceeds transport limit", "invalid mempool state tip" (form 2), "invalid
// reserved mempool input" or "invalid pending mempool output" (forms 1 and 2).
[[nodiscard]] orvane::net::MempoolStateAnswer buildMempoolStateAnswer(const Node::MempoolAddressState& state,
                                                                      orvane::net::MempoolStateForm form);
