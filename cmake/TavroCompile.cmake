# Compiler settings shared by every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
add_compile_definitions(
    TAVRO_PRODUCT_VERSION="${PROJECT_VERSION}"
    QT_NO_KEYWORDS_FOR_SIGNALS_ONLY
    SPDLOG_FMT_EXTERNAL)

# Stack traces of tavro::Exception need the symbols of the executables.
add_link_options(-rdynamic)

if(TAVRO_SANITIZE)
    add_compile_options(-fsanitize=${TAVRO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${TAVRO_SANITIZE})
endif()

# Collects the sources of a folder (recursively) so that adding a file needs no edit here.
function(tavro_collect_sources out dir)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
        "${dir}/*.cpp" "${dir}/*.c" "${dir}/*.h" "${dir}/*.hpp")
    set(${out} ${found} PARENT_SCOPE)
endfunction()
