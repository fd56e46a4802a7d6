# Precompiled headers: the standard library, Qt and the test framework are parsed once per build tree instead of
# once per source file, which takes most of the parsing out of each compilation. One holder target builds each
# precompiled header; every target reuses the one that fits what it links. A precompiled header only works with the
# macros it was made with, so each holder links the same libraries (and so gets the same definitions) as its users;
# a target that fits none of them compiles without one.
#
# On by default in the sanitizer trees that the tests build. (GCC 12 reports some of its optimiser's false
# out-of-bounds warnings inside the standard headers when they come from a precompiled header, so optimised trees
# would need more of them sidestepped.)
if(TAVRO_SANITIZE)
    option(TAVRO_PCH "Compile the common headers once per build tree" ON)
else()
    option(TAVRO_PCH "Compile the common headers once per build tree" OFF)
endif()

# ccache caches compilations that use a precompiled header only when told to trust it.
if(TAVRO_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
    set(CMAKE_CXX_COMPILER_LAUNCHER env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(TAVRO_PCH_STD
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>)
set(TAVRO_PCH_QT
    <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QJsonArray> <QJsonDocument> <QJsonObject>
    <QJsonValue> <QObject> <QPointer> <QProcess> <QSettings> <QString> <QStringList> <QTemporaryDir> <QTimer>)
set(TAVRO_PCH_LOG <fmt/format.h> <spdlog/spdlog.h>)
set(TAVRO_PCH_TEST <gmock/gmock.h> <gtest/gtest.h>)
set(TAVRO_PCH_GUI <QApplication> <QHBoxLayout> <QLabel> <QLineEdit> <QPushButton> <QVBoxLayout> <QWidget>)

# The names of every library a target links, directly or through other targets.
function(tavro_pch_link_closure target out)
    set(seen "")
    set(queue ${target})
    while(queue)
        list(POP_FRONT queue current)
        if(current IN_LIST seen OR NOT TARGET ${current})
            continue()
        endif()
        list(APPEND seen ${current})
        get_target_property(aliased ${current} ALIASED_TARGET)
        if(aliased)
            list(APPEND queue ${aliased})
        endif()
        get_target_property(type ${current} TYPE)
        set(links "")
        if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UNKNOWN_LIBRARY"
                AND NOT type STREQUAL "SHARED_LIBRARY")
            get_target_property(direct ${current} LINK_LIBRARIES)
            if(direct)
                list(APPEND links ${direct})
            endif()
        endif()
        get_target_property(iface ${current} INTERFACE_LINK_LIBRARIES)
        if(iface)
            list(APPEND links ${iface})
        endif()
        foreach(link ${links})
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
            if(NOT link MATCHES "^\\$<" AND TARGET ${link})
                list(APPEND queue ${link})
            endif()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Makes (once) the holder of one kind of precompiled header and returns its name.
function(tavro_pch_holder kind libs headers out)
    set(holder tavro_pch_${kind})
    if(NOT TARGET ${holder})
        set(stub ${PROJECT_BINARY_DIR}/pch/${kind}.cpp)
        file(WRITE ${stub} "// Holds the precompiled header \"${kind}\".\n")
        add_library(${holder} STATIC EXCLUDE_FROM_ALL ${stub})
        set_target_properties(${holder} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
        target_link_libraries(${holder} PRIVATE ${libs})
        target_precompile_headers(${holder} PRIVATE ${headers})
    endif()
    set(${out} ${holder} PARENT_SCOPE)
endfunction()

function(tavro_precompile_headers)
    if(NOT TAVRO_PCH)
        return()
    endif()
    tavro_all_targets(${PROJECT_SOURCE_DIR} targets)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^tavro_pch_"
                OR target MATCHES "_resources_[0-9]+$")
            continue()
        endif()
        tavro_pch_link_closure(${target} closure)
        if(NOT Qt6::Core IN_LIST closure)
            continue()
        endif()
        set(libs Qt6::Core)
        set(headers ${TAVRO_PCH_STD} ${TAVRO_PCH_QT})
        set(kind qt)
        if(spdlog::spdlog IN_LIST closure AND fmt::fmt IN_LIST closure)
            list(APPEND libs spdlog::spdlog fmt::fmt)
            list(APPEND headers ${TAVRO_PCH_LOG})
            set(kind core)
            if(Qt6::Widgets IN_LIST closure)
                list(APPEND libs Qt6::Widgets)
                list(APPEND headers ${TAVRO_PCH_GUI})
                set(kind gui)
            endif()
            if(GTest::gtest IN_LIST closure AND GTest::gmock IN_LIST closure)
                list(APPEND libs GTest::gtest GTest::gmock)
                list(APPEND headers ${TAVRO_PCH_TEST})
                set(kind ${kind}test)
            endif()
        endif()
        tavro_pch_holder(${kind} "${libs}" "${headers}" holder)
        target_precompile_headers(${target} REUSE_FROM ${holder})
    endforeach()
endfunction()
