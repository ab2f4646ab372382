// A chain header that reaches up into the network: the include-order check must refuse it.
#include "chain/Node.h"
#include "net/OrvaneNode.h"
