#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <functional>

// Which renderer draws the window. Qt Quick's default on Linux is OpenGL;
// where that OpenGL is a software rasterizer (virtual machines, remote
// desktops, Xvfb) every frame runs its shader pipeline on the CPU: the idle
// window then cost most of a core and twice the memory, while Qt Quick's own
// software renderer draws the same screens for a small part of that.
namespace quorvel::runner {

struct RendererChoice {
    bool software = false;  // Qt Quick's software renderer instead of the default
    QString reason;         // for the start-up report
};

// Whether an OpenGL renderer string (GL_RENDERER) names a rasterizer that
// runs on the CPU: Mesa's llvmpipe, softpipe and swrast, Windows' GDI
// Generic, Microsoft's Basic Render Driver, Apple's software renderer.
bool softwareRasterizer(const QString& renderer);

// What the machine offers, as the choice reads it.
struct GraphicsFacts {
    QProcessEnvironment environment;
    // Qt Quick's default renderer on this system is OpenGL (not so on
    // Windows and macOS, which draw with Direct3D and Metal).
    bool openGlByDefault = false;
    // A graphics device node exists (/dev/dri, /dev/nvidia*): without one
    // no OpenGL but a software one can run here.
    bool gpuDevice = false;
    // The renderer string of the OpenGL the platform offers, empty without
    // one. Asked only when nothing cheaper decides: it loads the OpenGL
    // driver, which for a software rasterizer costs a few hundred
    // milliseconds and tens of MiB that stay.
    std::function<QString()> openGlRenderer;
};

// The choice: the user's own (QT_QUICK_BACKEND, QSG_RHI_BACKEND) always
// wins; otherwise the software renderer where the only OpenGL draws on the
// CPU or there is none.
RendererChoice chooseRenderer(const GraphicsFacts& facts);

// This machine's facts for chooseRenderer (needs the application object).
GraphicsFacts graphicsFacts();

// The renderer string of the platform's OpenGL (an offscreen context made
// and dropped), empty when it offers none.
QString openGlRendererName();

}  // namespace quorvel::runner
