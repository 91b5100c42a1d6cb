#include "runtime/engine/vpn_engine.h"
