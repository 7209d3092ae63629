# Sourced by the project's scripts: makes sure the Debian packages the build needs are present.
# As root it installs what is missing; otherwise it prints the command to run and stops.
NODE_DEPS=(cmake ninja-build g++ python3 python3-serial
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libncurses-dev
  clang libclang-rt-14-dev libunicorn-dev gdb-multiarch
  pkg-config libcpp-httplib-dev chromium chromium-driver python3-selenium)

ensure_deps() {
  local missing=()
  for p in "${NODE_DEPS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "== installing missing packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || {
      echo "error: could not install ${missing[*]}" >&2; return 1; }
  else
    echo "error: missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}
