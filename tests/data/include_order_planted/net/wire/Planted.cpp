// A payload codec that reaches the chain state: the include-order check must refuse it.
#include "common/ByteIO.h"
#include "net/PeerKeys.h"
