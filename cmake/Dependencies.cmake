# Debian packages (scripts/install-deps.sh) and the two dependencies assembled in .deps/.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenGL REQUIRED)
find_package(glfw3 3.3 REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

if(NOT EXISTS "${DNQ_DEPS_DIR}/onnxruntime/lib/libonnxruntime.so.1"
   OR NOT EXISTS "${DNQ_DEPS_DIR}/imgui/imgui.cpp")
  message(FATAL_ERROR "${DNQ_DEPS_DIR} is incomplete: run scripts/install-deps.sh")
endif()

# ONNX Runtime 1.22: shared library from the npm package, headers from Debian 13.
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${DNQ_DEPS_DIR}/onnxruntime/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${DNQ_DEPS_DIR}/onnxruntime/include")

# Dear ImGui 1.90.1 compiled into the program with 32-bit glyphs, GLFW and OpenGL 3 backends.
set(IMGUI_DIR "${DNQ_DEPS_DIR}/imgui")
add_library(imgui STATIC
  ${IMGUI_DIR}/imgui.cpp ${IMGUI_DIR}/imgui_draw.cpp ${IMGUI_DIR}/imgui_tables.cpp
  ${IMGUI_DIR}/imgui_widgets.cpp ${IMGUI_DIR}/imgui_demo.cpp
  ${IMGUI_DIR}/backends/imgui_impl_glfw.cpp ${IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${IMGUI_DIR} ${IMGUI_DIR}/backends)
target_compile_definitions(imgui PUBLIC IMGUI_USE_WCHAR32 IMGUI_DISABLE_OBSOLETE_FUNCTIONS)
target_link_libraries(imgui PUBLIC glfw OpenGL::GL ${CMAKE_DL_LIBS})
