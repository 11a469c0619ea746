# The Windows Installer packages, one per bitness, beside the release
# archive: patlink-VERSION-x64.msi and patlink-VERSION-x86.msi, made by
# Debian's wixl from packaging/patlink.wxs. Included by the release section
# of the top-level CMakeLists.txt, which sets `guide`. On their own:
#   cmake --build build --target windows-msi
find_program(WIXL wixl)
if(NOT WIXL)
  message(FATAL_ERROR "wixl not found: scripts/install-deps.sh installs it (Debian's wixl and msitools)")
endif()
set(PATLINK_MSI_SOURCE ${CMAKE_SOURCE_DIR}/packaging/patlink.wxs)
set(msi_files)
foreach(bits 64 32)
  if(bits EQUAL 64)
    set(arch x64)
  else()
    set(arch x86)
  endif()
  set(msi ${CMAKE_BINARY_DIR}/patlink-${PROJECT_VERSION}-${arch}.msi)
  set(PATLINK_MSI_${bits} ${msi})
  # The product code follows the version and bitness: a rebuild of one
  # version is the same product, each new version a new one (a major upgrade).
  string(UUID product_code NAMESPACE 6f0b3c1e-9a43-4d6e-8c57-2b1d0e7f4a38
         NAME "patlink ${PROJECT_VERSION} ${arch}" TYPE SHA1 UPPER)
  # wixl takes files by names relative to the folder it runs in.
  set(stage ${CMAKE_BINARY_DIR}/msi/win${bits})
  set(copies)
  set(programs)
  set(staged)
  foreach(program patlink patlink-local patlink-check)
    set(file ${CMAKE_BINARY_DIR}/win${bits}/${program}.exe)
    list(APPEND programs ${file})
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy ${file} ${stage}/)
    list(APPEND staged ${stage}/${program}.exe)
  endforeach()
  # Signed as in the zip, before they go in; the package itself once made.
  set(sign_programs)
  patlink_sign_commands(sign_programs ${staged})
  set(sign_msi)
  patlink_sign_commands(sign_msi ${msi})
  add_custom_command(OUTPUT ${msi}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${msi}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    ${copies}
    ${sign_programs}
    COMMAND ${CMAKE_COMMAND} -E copy ${guide} ${stage}/
    # The cabinet keeps each file's time: the commit's, as in the zip.
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/release_zip.py --stamp ${PATLINK_VERSION_HEADER}
      ${staged} ${stage}/administrator-guide.txt
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${WIXL} -a ${arch} -D Bits=${bits}
      -D Version=${PROJECT_VERSION} -D ProductCode=${product_code} -D Manufacturer=${PATLINK_COMPANY_NAME}
      -o ${msi} ${PATLINK_MSI_SOURCE}
    ${sign_msi}
    DEPENDS win${bits} ${programs} ${guide} ${PATLINK_MSI_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/release_zip.py
      ${PATLINK_SIGNING_DEPENDS}
    COMMENT "Making ${msi}"
    VERBATIM)
  list(APPEND msi_files ${msi})
endforeach()
add_custom_target(windows-msi ALL DEPENDS ${msi_files})
