# The build's own dependency declarations, written at configure time for the
# layout test (cmake/layout_test.py): every target made in a component's
# directory (its subdirectories too), with its sources, its include
# directories and what it links, public and private, each alias resolved to
# the target it names. Paths below the source tree are written relative to it.

# Every target made in `dir` and below it.
function(corvane_layout_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvane_layout_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A link item as the target it names: a private link of a static library
# ($<LINK_ONLY:...>) unwrapped, an alias resolved.
function(corvane_layout_link item out)
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
  if(TARGET "${item}")
    get_target_property(aliased "${item}" ALIASED_TARGET)
    if(aliased)
      set(item "${aliased}")
    endif()
  endif()
  set(${out} "${item}" PARENT_SCOPE)
endfunction()

# The paths below the source tree among `paths`, relative to it; `base` is
# where relative ones stand.
function(corvane_layout_paths base out)
  set(kept "")
  foreach(path IN LISTS ARGN)
    if(path MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${base}" NORMALIZE)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
      list(APPEND kept "${relative}")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Writes the declarations of `components` (directories, lowest first), and of
# the folders beside them named after TOOLS (each added to the build), to `file`, one fact a line, its
# words parted by tabs:
#   component <dir>
#   tool <dir>
#   target <name> <type> <component> <directory>
#   source|include|interface_include <name> <path>
#   public|private <name> <target linked>
function(corvane_write_layout file)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "TOOLS")
  set(text "")
  foreach(component IN LISTS ARG_UNPARSED_ARGUMENTS ARG_TOOLS)
    set(dir "${CMAKE_SOURCE_DIR}/${component}")
    if(NOT EXISTS "${dir}/CMakeLists.txt")
      continue()
    endif()
    set(kind component)
    if(component IN_LIST ARG_TOOLS)
      set(kind tool)
    endif()
    string(APPEND text "${kind}\t${component}\n")
    corvane_layout_targets("${dir}" targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(source_dir ${target} SOURCE_DIR)
      corvane_layout_paths("${CMAKE_SOURCE_DIR}" where "${source_dir}")
      string(APPEND text "target\t${target}\t${type}\t${component}\t${where}\n")
      foreach(property SOURCES INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(values ${target} ${property})
        if(NOT values)
          continue()
        endif()
        corvane_layout_paths("${source_dir}" paths ${values})
        string(TOLOWER "${property}" word)
        string(REPLACE "_directories" "" word "${word}")
        string(REPLACE "sources" "source" word "${word}")
        foreach(path IN LISTS paths)
          string(APPEND text "${word}\t${target}\t${path}\n")
        endforeach()
      endforeach()
      # What a target passes on is its interface; the rest of what it links
      # stays its own.
      set(public "")
      get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
      if(NOT interface)
        set(interface "")
      endif()
      foreach(item IN LISTS interface)
        if(item MATCHES "^\\$<LINK_ONLY:")
          continue()
        endif()
        corvane_layout_link("${item}" name)
        list(APPEND public "${name}")
        string(APPEND text "public\t${target}\t${name}\n")
      endforeach()
      get_target_property(linked ${target} LINK_LIBRARIES)
      if(NOT linked)
        set(linked "")
      endif()
      foreach(item IN LISTS linked)
        corvane_layout_link("${item}" name)
        if(NOT name IN_LIST public)
          string(APPEND text "private\t${target}\t${name}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()
