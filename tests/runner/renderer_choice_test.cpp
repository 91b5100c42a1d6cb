// The choice of the window's renderer from what the machine offers.

#include "runner/renderer_choice.h"

#include <gtest/gtest.h>

namespace quorvel::runner {
namespace {

TEST(RendererChoice, SoftwareRasterizersAreKnownByTheirRendererStrings) {
    const struct {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa swrast", true},
        {"GDI Generic", true},
        {"D3D12 (Microsoft Basic Render Driver)", true},
        {"Apple Software Renderer", true},
        {"LLVMPIPE", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
        {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(softwareRasterizer(QString::fromUtf8(c.renderer)), c.software) << c.renderer;
}

// The facts of a machine whose OpenGL is `renderer` (empty: none); the
// probe counts its calls, since each one loads the OpenGL driver.
GraphicsFacts machine(const char* renderer, int* probes, bool device = true,
                      std::initializer_list<std::pair<const char*, const char*>> environment = {}) {
    GraphicsFacts facts;
    facts.openGlByDefault = true;
    facts.gpuDevice = device;
    for (const auto& [name, value] : environment) facts.environment.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    facts.openGlRenderer = [renderer, probes] {
        ++*probes;
        return QString::fromUtf8(renderer);
    };
    return facts;
}

TEST(RendererChoice, SoftwareWhereTheOnlyOpenGlDrawsOnTheCpu) {
    const struct {
        const char* what;
        const char* renderer;
        bool device;
        std::pair<const char*, const char*> variable;
        bool software;
        int probes;
    } cases[] = {
        {"hardware OpenGL", "Mesa Intel(R) UHD Graphics 620", true, {}, false, 1},
        {"llvmpipe (Xvfb or a remote desktop on a GPU machine)", "llvmpipe (LLVM 15.0.6, 256 bits)", true, {}, true, 1},
        {"no OpenGL at all", "", true, {}, true, 1},
        // Without a device node nothing but software OpenGL can run: the
        // driver is not even loaded to ask.
        {"no graphics device", "llvmpipe (LLVM 15.0.6, 256 bits)", false, {}, true, 0},
        {"Mesa told to draw in software", "Mesa Intel", true, {"LIBGL_ALWAYS_SOFTWARE", "1"}, true, 0},
        {"Mesa's switch off", "Mesa Intel", true, {"LIBGL_ALWAYS_SOFTWARE", "0"}, false, 1},
        {"Gallium's llvmpipe chosen", "Mesa Intel", true, {"GALLIUM_DRIVER", "llvmpipe"}, true, 0},
        {"Gallium's hardware driver chosen", "Mesa Intel", true, {"GALLIUM_DRIVER", "iris"}, false, 1},
    };
    for (const auto& c : cases) {
        int probes = 0;
        GraphicsFacts facts = machine(c.renderer, &probes, c.device);
        if (c.variable.first) facts.environment.insert(QString::fromUtf8(c.variable.first), QString::fromUtf8(c.variable.second));
        const RendererChoice choice = chooseRenderer(facts);
        EXPECT_EQ(choice.software, c.software) << c.what << ": " << choice.reason.toStdString();
        EXPECT_EQ(probes, c.probes) << c.what;
        EXPECT_FALSE(choice.reason.isEmpty()) << c.what;
    }
}

// The user's explicit choice of a backend is kept, whatever the machine
// (Qt reads it itself); on systems whose default is not OpenGL nothing is
// asked either.
TEST(RendererChoice, TheUsersChoiceAndOtherSystemsDefaultsAreKept) {
    for (const char* name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QMLSCENE_DEVICE"}) {
        int probes = 0;
        const RendererChoice choice = chooseRenderer(machine("llvmpipe", &probes, false, {{name, "opengl"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}));
        EXPECT_FALSE(choice.software) << name;
        EXPECT_TRUE(choice.reason.contains(QLatin1String(name))) << choice.reason.toStdString();
        EXPECT_EQ(probes, 0) << name;
    }
    int probes = 0;
    GraphicsFacts facts = machine("llvmpipe", &probes, false);
    facts.openGlByDefault = false;
    EXPECT_FALSE(chooseRenderer(facts).software);
    EXPECT_EQ(probes, 0);
}

// Offscreen without a display there is no OpenGL to ask: the probe answers
// empty instead of failing.
TEST(RendererChoice, ProbeWithoutOpenGlAnswersEmpty) {
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen" || qEnvironmentVariableIsSet("DISPLAY")) GTEST_SKIP() << "needs offscreen without a display";
    EXPECT_EQ(openGlRendererName().toStdString(), "");
}

}  // namespace
}  // namespace quorvel::runner
