/*
 * Decides whether Qt Quick should draw with its software renderer and records the reason as text.
 * graphicsFacts gathers the environment and the device check and hands over the OpenGL query as a
 * function; chooseRenderer goes through these facts and returns at the first one that settles the
 * matter. The order runs from the user's settings to the costly query, which is made last.
 */
#include "runner/renderer_choice.h"

#include <QDir>
#include <QOffscreenSurface>
#include <QtGui/qtguiglobal.h>
#if QT_CONFIG(opengl)
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#endif

namespace quorvel::runner {

// Matches a part of the string in any letter case, because drivers add details: "llvmpipe (LLVM
// 15, 256 bits)" counts as software.
bool softwareRasterizer(const QString& renderer) {
    static const char* const names[] = {
        "llvmpipe", "softpipe", "swrast", "software rasterizer", "gdi generic", "basic render driver",
        "apple software renderer",
    };
    for (const char* name : names) {
        if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
    }
    return false;
}

namespace {

// Unset, blank, "0" and "false" in any case count as off; any other text, even "no", counts as on.
bool setTo(const QProcessEnvironment& env, const char* name) {
    const QString value = env.value(QLatin1String(name)).trimmed();
    return !value.isEmpty() && value != QLatin1String("0") && value.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
}

}  // namespace

RendererChoice chooseRenderer(const GraphicsFacts& facts) {
    const QProcessEnvironment& env = facts.environment;
    for (const char* name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QMLSCENE_DEVICE"}) {
        if (!env.value(QLatin1String(name)).trimmed().isEmpty())
            return {false, QStringLiteral("chosen by %1").arg(QLatin1String(name))};
    }
    if (!facts.openGlByDefault) return {false, QStringLiteral("the system's own graphics interface")};
    // Mesa's own switches to its software rasterizers.
    if (setTo(env, "LIBGL_ALWAYS_SOFTWARE")) return {true, QStringLiteral("LIBGL_ALWAYS_SOFTWARE")};
    const QString gallium = env.value(QStringLiteral("GALLIUM_DRIVER"));
    // Only a software driver name decides here; another value goes on to the checks below.
    if (!gallium.isEmpty() && softwareRasterizer(gallium)) return {true, QStringLiteral("GALLIUM_DRIVER=%1").arg(gallium)};
    if (!facts.gpuDevice) return {true, QStringLiteral("no graphics device")};
    // An empty std::function would throw when called, so it is treated like a system without
    // OpenGL.
    const QString renderer = facts.openGlRenderer ? facts.openGlRenderer() : QString();
    if (renderer.isEmpty()) return {true, QStringLiteral("no OpenGL")};
    if (softwareRasterizer(renderer)) return {true, QStringLiteral("OpenGL is %1").arg(renderer)};
    return {false, QStringLiteral("OpenGL is %1").arg(renderer)};
}

QString openGlRendererName() {
#if QT_CONFIG(opengl)
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    // The order matters: a context must be created before it can be made current, and glGetString
    // needs a current one.
    if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) return {};
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    // The text is copied into the QString while the context is still current, since the driver
    // owns the original. A null result becomes an empty name.
    QString renderer = name ? QString::fromUtf8(name) : QString();
    context.doneCurrent();
    return renderer;
#else
    return {};
#endif
}

GraphicsFacts graphicsFacts() {
    GraphicsFacts facts;
    facts.environment = QProcessEnvironment::systemEnvironment();
#if defined(Q_OS_WIN) || defined(Q_OS_APPLE)
    facts.openGlByDefault = false;
    // Not consulted here by chooseRenderer, which has already returned because openGlByDefault is
    // false.
    facts.gpuDevice = true;
#else
    facts.openGlByDefault = true;
    // DRM nodes (Mesa's hardware drivers) and NVIDIA's own driver nodes.
    facts.gpuDevice = !QDir(QStringLiteral("/dev/dri")).entryList(QDir::System | QDir::Files).isEmpty() ||
                      !QDir(QStringLiteral("/dev")).entryList({QStringLiteral("nvidia*")}, QDir::System | QDir::Files).isEmpty();
#endif
    // Stored without being called, so the driver is loaded only if chooseRenderer gets that far.
    facts.openGlRenderer = openGlRendererName;
    return facts;
}

}  // namespace quorvel::runner
