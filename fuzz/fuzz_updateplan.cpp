// Fuzzes the readers of update input: the installation plan file, the signed
// release manifest (the harness signs whatever it is given with a key of its
// own, so the manifest rules behind the signature are reached), the served
// envelope and build descriptions. Nothing may crash, and nothing outside a
// verified package may ever be accepted.

#include "update/manifest/release_manifest.h"
#include "update/manifest/update_keys.h"
#include "updater/updater.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <sodium.h>

using namespace quorvel;

namespace {

unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
QTemporaryDir* workDir = nullptr;

Json signedEnvelope(const QByteArray& payload) {
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.constData()), static_cast<unsigned long long>(payload.size()),
                         secretKey);
    return Json{{"key_id", "fuzz-key"}, {"payload", payload.toBase64().toStdString()}, {"signature", signature.toBase64().toStdString()}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    if (sodium_init() < 0) std::abort();
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    addUpdateKeyForTesting(QStringLiteral("fuzz-key"),
                           QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(publicKey), sizeof publicKey).toBase64()));
    workDir = new QTemporaryDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    try {
        switch (data[0] % 4) {
        case 0: {
            // A plan file as the application writes it.
            const QString path = workDir->filePath(QStringLiteral("plan.json"));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
            file.write(input);
            file.close();
            try {
                updater::loadPlan(path, {});
            } catch (const UpdateFailure&) {
            }
            break;
        }
        case 1: {
            // A manifest that passes the signature check.
            const Json envelope = signedEnvelope(input);
            try {
                const updater::Release release = updater::verify(envelope, updateKeyTableJson(), false);
                if (release.Build <= 0 || release.Schema != 1) std::abort();
            } catch (const UpdateFailure&) {
            }
            try {
                const UpdateRelease release = UpdateRelease::verify(envelope, false);
                if (release.artifacts.isEmpty() || release.build <= 0) std::abort();
                for (const UpdateAsset& asset : release.artifacts) {
                    if (asset.sizeBytes < 1 || asset.sizeBytes > kPackageSizeLimit || asset.sha256.size() != 64) std::abort();
                }
            } catch (const UpdateFailure&) {
            }
            break;
        }
        case 2: {
            // The served envelope as it came: the fuzzer cannot sign with any
            // key the readers trust (the harness's key is made anew for every
            // run), so whatever either reader accepts got past the signature.
            bool accepted = true;
            try {
                releaseFromResponse(200, input, false);
            } catch (const Error&) {
                accepted = false;
            }
            if (accepted) std::abort();
            if (const auto envelope = tryParseJson(input)) {
                accepted = true;
                try {
                    updater::verify(*envelope, updateKeyTableJson(), false);
                } catch (const Error&) {
                    accepted = false;
                }
                if (accepted) std::abort();
            }
            break;
        }
        default: {
            const auto info = updater::decodeBuild(input);
            if (info && (info->build <= 0 || info->appId != QLatin1String(kAppId))) std::abort();
            updater::parseArguments(QString::fromUtf8(input).split(QLatin1Char(' ')));
            break;
        }
        }
    } catch (const Error&) {
        // Every failure of these readers is an error with its word.
    }
    return 0;
}
