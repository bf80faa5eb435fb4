# The server program. Included at the end of the top-level CMakeLists.txt, because the services
# it links (storage, requests, net) are configured after shell/.
if(TARGET storage AND TARGET requests AND TARGET net)
  add_executable(corvane-server ${PROJECT_SOURCE_DIR}/shell/main.cpp
                 ${PROJECT_SOURCE_DIR}/shell/settings.cpp
                 ${PROJECT_SOURCE_DIR}/shell/store_root_check.cpp)
  target_link_libraries(corvane-server PRIVATE
    shell protocol objstore storage requests net Boost::system Threads::Threads)
  target_compile_definitions(corvane-server PRIVATE CORVANE_VERSION="${CORVANE_SERVER_VERSION}")
  # The raster library is loaded at run time from beside the program: build it with the program.
  if(TARGET gridio)
    add_dependencies(corvane-server gridio)
  endif()
endif()
