/* Keeps the public header valid C: the engine's users need not be C++. */
#include "wgengine/wgengine.h"

_Static_assert(sizeof(struct wg_x25519_key) == 32, "a key is 32 bytes");
