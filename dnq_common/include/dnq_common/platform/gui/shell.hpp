#pragma once
// The narrow interfaces between the window shell and the application: the key-value store,
// the file dialogs, the browser, texture upload, and the application's frame and save hooks.
// The GLFW/OpenGL/GTK implementations live beside this header; tests hand in fakes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnq_common/utils/error.hpp"

struct ImGuiContext;

namespace dnq_common::platform {

/// The shell's per-user key-value store, persisted as one text file.
class Store {
  public:
    virtual ~Store() = default;
    virtual std::optional<std::string> get_string(std::string_view key) const = 0;
    virtual void set_string(std::string_view key, std::string value) = 0;
};

/// Native file dialogs. A cancelled dialog yields no path.
class FileDialogs {
  public:
    virtual ~FileDialogs() = default;
    /// Chooses a folder in a dialog titled `title`.
    virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
    virtual std::optional<std::filesystem::path> save_file(std::string_view title,
                                                           std::string_view suggested_name) = 0;
};

/// Opens a web address in the default browser.
class Browser {
  public:
    virtual ~Browser() = default;
    virtual std::expected<void, utils::Error> open(std::string_view url) = 0;
    /// Launches that failed after `open` had returned (the launcher ended unsuccessfully), each
    /// handed out once.
    virtual std::vector<utils::Error> take_late_failures() { return {}; }
};

/// An uploaded RGBA texture, released when dropped.
class Texture {
  public:
    virtual ~Texture() = default;
    /// The toolkit's texture identifier (ImTextureID).
    virtual void* id() const = 0;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
};

/// Uploads images to the GPU for display.
class TextureUploader {
  public:
    virtual ~TextureUploader() = default;
    /// `pixels` is width x height bytes of 8-bit grey, row-major.
    virtual std::unique_ptr<Texture> upload_gray(std::uint32_t width, std::uint32_t height,
                                                 std::span<const std::uint8_t> pixels) = 0;
};

/// What the shell offers the application while it is created and on every frame.
struct ShellContext {
    ImGuiContext* imgui = nullptr;
    /// Absent when the shell has no store.
    Store* store = nullptr;
    FileDialogs* dialogs = nullptr;
    Browser* browser = nullptr;
    TextureUploader* textures = nullptr;
    /// The folder the store lives in (shown in the About window).
    std::filesystem::path storage_dir;
    /// Asks for a repaint no later than `after` from now.
    std::function<void(std::chrono::milliseconds after)> request_repaint;
};

/// The application the shell drives.
class App {
  public:
    virtual ~App() = default;
    /// One frame: draw and update. Called between the toolkit's NewFrame and Render.
    virtual void update(ShellContext& context) = 0;
    /// Store the state; called every 30 s and at exit, before the store is written to disk.
    virtual void save(Store& store) = 0;
    /// The user asked to close the window; false keeps it open (the application has told the
    /// user why, and the next request may close it).
    virtual bool on_close_requested() { return true; }
};

using AppCreator = std::function<std::unique_ptr<App>(ShellContext& context)>;

/// A window size in screen coordinates; 0 leaves a side free.
struct WindowSize {
    int width = 0;
    int height = 0;
};

/// Opens the window titled `title`, no smaller than `min_size`, and runs the event loop until it
/// is closed. Fails when the window or its drawing context cannot be made.
std::expected<void, utils::Error> run_native(std::string_view title, const AppCreator& creator,
                                             WindowSize min_size = {});

}  // namespace dnq_common::platform
