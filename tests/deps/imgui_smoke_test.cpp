// Dear ImGui compiled into the program builds its font atlas and runs frames without a window
// or renderer.
#include <imgui.h>

#include <gtest/gtest.h>

namespace {

TEST(ImGuiSmoke, RunsOneHeadlessFrame) {
    IMGUI_CHECKVERSION();
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800.0F, 600.0F);
    io.DeltaTime = 1.0F / 60.0F;

    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ASSERT_NE(pixels, nullptr);
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    EXPECT_EQ(sizeof(ImWchar), 4U);  // 32-bit glyphs, as the whole program is built

    // A new window is measured on its first frame and drawn from the second.
    bool clicked = false;
    for (int frame = 0; frame < 2; ++frame) {
        ImGui::NewFrame();
        ImGui::Begin("Smoke");
        ImGui::TextUnformatted("Densitra");
        clicked = ImGui::Button("Button") || clicked;
        ImGui::End();
        ImGui::Render();
    }

    EXPECT_FALSE(clicked);
    const ImDrawData* draw = ImGui::GetDrawData();
    ASSERT_NE(draw, nullptr);
    EXPECT_GT(draw->TotalVtxCount, 0);
    ImGui::DestroyContext(context);
}

}  // namespace
