# The Windows cross build (preset "windows", toolchain cmake/windows-mingw.cmake):
# its test programs run under Wine, in a Wine prefix of the build folder, and
# every test carries the label "windows".
set(QK_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh)
set(QK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QK_WINE_RUN} --test ${QK_WINE_PREFIX})

# Windows 10 and later: the calls and socket options the platform layer uses.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
