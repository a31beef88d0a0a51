# The Release tree that scripts/run runs and scripts/package packs, so the two share one
# build: no tests or benchmarks, Debian's hardening flags (fortified
# functions, read-only relocations bound at start), installed under /usr. The installed
# programs find each other, the page and the icons beside themselves, so the tree also
# runs from where it was built and installs under any prefix. Warnings stop the build in
# CI (scripts/test sets MOSSFEATHER_RELEASE_WERROR=ON), not a user's first run with a newer
# compiler. Its install (and CPack's) builds nothing: scripts/run and scripts/package build
# the programs they need.
release_tree=build/run

configure_release_tree() {
  local cppflags cflags cxxflags ldflags
  cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
  cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)
  cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
  ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
  cmake -S . -B "$release_tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSFEATHER_SANITIZER= \
    -DMOSSFEATHER_WERROR="${MOSSFEATHER_RELEASE_WERROR:-OFF}" -DMOSSFEATHER_TESTS=OFF -DMOSSFEATHER_BENCH=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_C_FLAGS="$cppflags $cflags" -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
}
