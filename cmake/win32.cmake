# The win64 target's additions, included by the top CMakeLists.txt when
# cross-compiling for Windows: system libraries, SQLite from its amalgamation,
# OpenSSL built from Debian's source, the program's resources and the GUI
# subsystem for zentrolink.exe.
enable_language(RC)

# SQLite: the amalgamation fetched by scripts/fetch-sqlite.sh into
# build/sqlite-amalgamation (never committed); fetched here when missing.
set(ZL_SQLITE_DIR ${CMAKE_SOURCE_DIR}/build/sqlite-amalgamation)
if(NOT EXISTS ${ZL_SQLITE_DIR}/sqlite3.c)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-sqlite.sh
                  RESULT_VARIABLE ZL_SQLITE_FETCH)
  if(NOT ZL_SQLITE_FETCH EQUAL 0)
    message(FATAL_ERROR "The SQLite amalgamation could not be fetched")
  endif()
endif()
add_library(zlsqlite3 STATIC ${ZL_SQLITE_DIR}/sqlite3.c)
target_include_directories(zlsqlite3 SYSTEM PUBLIC ${ZL_SQLITE_DIR})
# Foreign code: our warning set is not its business. Extensions are never
# loaded, and threads share nothing but the library's own locks. No
# memory-mapped reads: while a request held a view of Korvane's database,
# Windows would refuse Korvane the shortening of its own file.
target_compile_options(zlsqlite3 PRIVATE -w -O2)
target_compile_definitions(zlsqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_THREADSAFE=1
                           SQLITE_DQS=0 SQLITE_MAX_MMAP_SIZE=0)

# OpenSSL: Debian's own source package, cross-built as static libraries by
# scripts/fetch-openssl.sh into build/openssl-win64 (never committed); built
# at each configure when missing or built with other options (the script
# returns at once when its build is current). The same library and code as
# the Linux build's TLS.
set(ZL_OPENSSL_DIR ${CMAKE_SOURCE_DIR}/build/openssl-win64)
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-openssl.sh
                RESULT_VARIABLE ZL_OPENSSL_FETCH)
if(NOT ZL_OPENSSL_FETCH EQUAL 0)
  message(FATAL_ERROR "OpenSSL for the Windows build could not be fetched and built (scripts/fetch-openssl.sh)")
endif()
foreach(ZL_OPENSSL_PART ssl crypto)
  add_library(zl_openssl_${ZL_OPENSSL_PART} STATIC IMPORTED)
  set_target_properties(zl_openssl_${ZL_OPENSSL_PART} PROPERTIES
                        IMPORTED_LOCATION ${ZL_OPENSSL_DIR}/lib/lib${ZL_OPENSSL_PART}.a
                        INTERFACE_INCLUDE_DIRECTORIES ${ZL_OPENSSL_DIR}/include)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/fetch-openssl.sh)

target_compile_definitions(zlcore PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
                           WINVER=0x0601)
target_link_libraries(zlcore PUBLIC zlsqlite3 zl_openssl_ssl zl_openssl_crypto bcrypt ws2_32 advapi32 crypt32 user32 gdi32 shell32
                      ole32 comctl32)

# Resources: every .rc under src/ goes into zentrolink.exe. The icon is drawn
# at build time by a script, so no binary image is kept in the repository.
# This file is included before the program's target exists, so the program's
# part runs deferred, at the end of the top directory.
function(zl_win32_program)
  file(GLOB_RECURSE ZL_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.rc)
  set(ZL_ICON ${CMAKE_BINARY_DIR}/zentrolink.ico)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(OUTPUT ${ZL_ICON}
                     COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/make-icon.py ${ZL_ICON}
                     DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-icon.py
                     COMMENT "Drawing the tray icon")
  add_custom_target(zl_icon DEPENDS ${ZL_ICON})
  set_source_files_properties(${ZL_RESOURCE_FILES} PROPERTIES OBJECT_DEPENDS
                              "${ZL_ICON};${CMAKE_SOURCE_DIR}/src/shell/zentrolink.manifest")
  target_sources(zentrolink PRIVATE ${ZL_RESOURCE_FILES})
  add_dependencies(zentrolink zl_icon)
  target_include_directories(zentrolink PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR})
  set_target_properties(zentrolink PROPERTIES WIN32_EXECUTABLE ON)
  zl_version_resource(zentrolink "Zentrolink: Korvane web front end and tuner relay")
  zl_version_resource(zentrolink-recv "Zentrolink tuner relay receiver")
endfunction()

# The file and product version of each executable, from VERSION.
function(zl_version_resource target description)
  set(ZL_RC_FILE_NAME ${target}.exe)
  set(ZL_RC_INTERNAL_NAME ${target})
  set(ZL_RC_DESCRIPTION ${description})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_BINARY_DIR}/${target}-version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}-version.rc)
endfunction()
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 65001")
cmake_language(DEFER CALL zl_win32_program)

# The desktop test driver: a small console program that works the running
# zentrolink.exe through its window, menu, dialog and message boxes.
add_executable(desktop-driver ${CMAKE_SOURCE_DIR}/tools/desktop-driver/driver_win32.cpp)
target_compile_definitions(desktop-driver PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_link_libraries(desktop-driver PRIVATE user32)

# Unit tests for Windows, run under Wine: the portable suite plus the tests
# of the Win32 platform layer (tests/unit/win32/), with GoogleTest built from
# the sources Debian ships in libgtest-dev.
option(ZL_WIN64_UNIT_TESTS "Build unit_tests.exe" ON)
set(ZL_GTEST_SOURCE /usr/src/googletest)
if(ZL_WIN64_UNIT_TESTS AND EXISTS ${ZL_GTEST_SOURCE}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Every portable test runs here too, through the support unit's Win32
  # side; the tests of the UTF-8 system code page stay on Linux
  # (tests/unit/win32 covers code page 932).
  file(GLOB ZL_WIN64_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
  list(FILTER ZL_WIN64_UNIT_SOURCES EXCLUDE REGEX "/codepage_test\\.cpp$")
  file(GLOB ZL_WIN32_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/win32/*_test.cpp
       ${CMAKE_SOURCE_DIR}/tests/unit/support/*_win32.cpp)
  add_executable(unit_tests ${ZL_WIN64_UNIT_SOURCES} ${ZL_WIN32_UNIT_SOURCES})
  target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  target_link_libraries(unit_tests PRIVATE zlcore gtest gtest_main)
endif()

# timeBeginPeriod: the relay's sender waits in steps of a millisecond while
# it runs (clock_win32.cpp).
target_link_libraries(zlcore PUBLIC winmm)
