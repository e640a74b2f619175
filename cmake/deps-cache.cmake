# Finds the prefix that scripts/install-deps.sh filled for a target ("linux-x86_64",
# "windows-x86_64"): the first of $VYX_DEPS_DIR, /var/cache/vyx-deps, $XDG_CACHE_HOME/vyx-deps and
# ~/.cache/vyx-deps that holds an OpenSSL build for it. Sets <out_var> to the prefix, or to ""
# when there is none.
function(vyx_find_deps_prefix target out_var)
  set(dirs "$ENV{VYX_DEPS_DIR}" /var/cache/vyx-deps)
  if(DEFINED ENV{XDG_CACHE_HOME})
    list(APPEND dirs "$ENV{XDG_CACHE_HOME}/vyx-deps")
  endif()
  list(APPEND dirs "$ENV{HOME}/.cache/vyx-deps")
  foreach(dir IN LISTS dirs)
    if(dir AND EXISTS "${dir}/${target}/.openssl-built")
      set(${out_var} "${dir}/${target}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_var} "" PARENT_SCOPE)
endfunction()
