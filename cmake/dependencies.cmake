# The system packages we build against (scripts/install-deps.sh installs them). The
# Windows build finds the same libraries, built statically by scripts/windows-deps.sh.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(GTest REQUIRED)
if(QUILLHOLD_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(WIN32)
  # Static OpenSSL needs the system's socket and certificate-store libraries; static
  # libarchive must be told so and needs zlib.
  find_package(ZLIB REQUIRED)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
  # Static curl: no DLL import declarations; it needs OpenSSL and the socket library.
  get_target_property(curl_definitions CURL::libcurl INTERFACE_COMPILE_DEFINITIONS)
  if(NOT "CURL_STATICLIB" IN_LIST curl_definitions)
    set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
    set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
      OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 bcrypt)
  endif()
  set_property(TARGET LibArchive::LibArchive APPEND PROPERTY
    INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
  set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
else()
  find_package(sdbus-c++ REQUIRED)
endif()
