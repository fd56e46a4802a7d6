# Compiler settings shared by every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
add_compile_definitions(
    TAVRO_PRODUCT_VERSION="${PROJECT_VERSION}"
    QT_NO_KEYWORDS_FOR_SIGNALS_ONLY
    SPDLOG_FMT_EXTERNAL)

# Stack traces of tavro::Exception need the symbols of the executables.
add_link_options(-rdynamic)

# lld links the large sanitizer executables several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TAVRO_HAVE_LLD)
if(TAVRO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

if(TAVRO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TAVRO_FUZZ needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
    endif()
    if(NOT TAVRO_SANITIZE)
        set(TAVRO_SANITIZE "address,undefined")
    endif()
    # Coverage instrumentation for all code the harnesses reach; only the harnesses link libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(TAVRO_SANITIZE)
    add_compile_options(-fsanitize=${TAVRO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    # Line tables are all a sanitizer report needs (function, file and line of each frame); full debug info only
    # makes every compilation and link of these trees slower.
    add_compile_options(-g1)
    add_link_options(-fsanitize=${TAVRO_SANITIZE})
endif()

# Collects the sources of a folder (recursively) so that adding a file needs no edit here.
function(tavro_collect_sources out dir)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
        "${dir}/*.cpp" "${dir}/*.c" "${dir}/*.h" "${dir}/*.hpp")
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every target defined in a directory and below it.
function(tavro_all_targets dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        tavro_all_targets(${sub} found)
        list(APPEND targets ${found})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()
