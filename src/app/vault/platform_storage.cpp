#include "app/vault/parted_storage.h"
#include "app/vault/protected_storage.h"

namespace quorvel {

ProtectedStorage& platformStorage() {
    if (ProtectedStorage* installed = storageForTesting()) return *installed;
#ifdef Q_OS_WIN
    // The credential store takes about 19 KB a value after encryption; a
    // stored server list takes megabytes.
    static KeychainStorage keychain;
    static PartedStorage storage(&keychain, 8 * 1024);
#else
    static KeychainStorage storage;
#endif
    return storage;
}

}  // namespace quorvel
