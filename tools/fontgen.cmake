# Build-time generator of the host's display fonts (8x8, 8x14, 8x16 in
# code-page 437 order) from the console fonts of package console-setup-linux;
# the library kelvo_host_fonts holds the tables the driver copies into the
# adapter's font plane. Without the fonts (or zlib) the tables are empty.
find_package(ZLIB)
set(_font_dir /usr/share/consolefonts)
set(_fonts ${_font_dir}/Lat15-VGA8.psf.gz ${_font_dir}/Lat15-VGA14.psf.gz ${_font_dir}/Lat15-VGA16.psf.gz)
set(_fonts_out ${CMAKE_BINARY_DIR}/generated/host_fonts.cpp)
set(_have_fonts TRUE)
foreach(_f ${_fonts})
  if(NOT EXISTS ${_f})
    set(_have_fonts FALSE)
  endif()
endforeach()
if(ZLIB_FOUND)
  add_executable(kelvo_fontgen fontgen/fontgen.cpp)
  target_link_libraries(kelvo_fontgen PRIVATE ZLIB::ZLIB)
endif()
if(ZLIB_FOUND AND _have_fonts)
  add_custom_command(OUTPUT ${_fonts_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND kelvo_fontgen ${_fonts_out} ${_fonts}
    DEPENDS kelvo_fontgen ${_fonts}
    COMMENT "Generating the host's display fonts")
else()
  message(WARNING "No console fonts (package console-setup-linux) or no zlib: the host's display fonts are empty")
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
  file(WRITE ${_fonts_out} "#include <cstdint>\nextern const std::uint8_t* const kelvo_host_fonts[5];\nconst std::uint8_t* const kelvo_host_fonts[5] = {};\n")
endif()
add_library(kelvo_host_fonts STATIC ${_fonts_out})
