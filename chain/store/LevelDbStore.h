// Opening the production store with a LevelDB environment of the caller's
// choosing: the daemon uses the default one, a test a wrapper that makes the
// disk fail a chosen write. The store this returns is the ChainStore of
// chain/ChainStore.h; see openLevelDbStore there for what it does after a
// failed write.
#pragma once

#include <memory>
#include <string>

#include "chain/ChainStore.h"

namespace leveldb {
class Env;
}

// Opens the store in `path` through `env` (null: LevelDB's default; it must
// outlive the store). Null with the reason in `errorText` as openLevelDbStore.
[[nodiscard]] std::unique_ptr<ChainStore> openLevelDbStoreWithEnv(const std::string& path, std::string& errorText,
                                                                   leveldb::Env* env);
