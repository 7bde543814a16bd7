# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The checks that .ci/checks and .ci/matrix share, sourced by both: a Debian
# package's name and fields, lintian's verdict on it, and the layout of time
# in a build's binaries. Each function prints why it fails on stderr and
# returns non-zero; it exits nothing, so the caller decides what a failure
# ends.

# The names in a Debian relationship field such as Depends ("libc6 (>= 2.34),
# libfoo | libbar"), one item a line, its alternatives separated by "|",
# without versions or architecture qualifiers: "libc6" and "libfoo|libbar".
relationship_names() {
    local item alternative names
    local -a items alternatives
    IFS=, read -ra items <<<"$1"
    for item in "${items[@]}"; do
        IFS='|' read -ra alternatives <<<"$item"
        names=()
        for alternative in "${alternatives[@]}"; do
            read -r alternative _ <<<"${alternative%%(*}"
            [[ -n $alternative ]] && names+=("${alternative%%:*}")
        done
        [[ ${#names[@]} -eq 0 ]] || (IFS='|' && echo "${names[*]}")
    done
}

# The file name that a build of the package writes: Debian's
# NAME_VERSION_ARCH.deb, and for a build of another flavour than the default
# one (e.g. clang-libcxx) NAME_VERSION_ARCH_FLAVOUR.deb, so that two builds of
# one version for one architecture never share a name.
package_file_name() {
    local name=$1 version=$2 arch=$3 flavour=${4:-}
    echo "${name}_${version}_${arch}${flavour:+_$flavour}.deb"
}

# Fails unless the .deb is the package rtmodes for the Debian architecture
# `arch`, in the file name of its flavour (package_file_name), with a
# maintainer, a description, and a dependency on the C library, libc6, by
# that exact name and without alternatives (a dependency read from the binary
# by dpkg-shlibdeps).
check_package_fields() {
    local deb=$1 arch=$2 flavour=${3:-}
    local name version architecture depends expected names
    name=$(dpkg-deb -f "$deb" Package) || return 1
    version=$(dpkg-deb -f "$deb" Version)
    architecture=$(dpkg-deb -f "$deb" Architecture)
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$deb: Package $name; Version $version; Architecture $architecture; Depends $depends"
    if [[ $name != rtmodes ]]; then
        echo "$deb: the package is $name, not rtmodes" >&2
        return 1
    fi
    if [[ $architecture != "$arch" ]]; then
        echo "$deb: Architecture $architecture, not $arch" >&2
        return 1
    fi
    expected=$(package_file_name "$name" "$version" "$arch" "$flavour")
    if [[ $(basename "$deb") != "$expected" ]]; then
        echo "$deb: not named $expected" >&2
        return 1
    fi
    # Not through a pipe into grep -q, which would end the listing early.
    names=$(relationship_names "$depends")
    if ! grep -qx 'libc6' <<<"$names"; then
        echo "$deb: Depends names no libc6 of its own: $depends" >&2
        return 1
    fi
    if [[ -z $(dpkg-deb -f "$deb" Maintainer) || -z $(dpkg-deb -f "$deb" Description) ]]; then
        echo "$deb: no Maintainer or no Description" >&2
        return 1
    fi
}

# Lintian's findings that the package's build mends; lintian reports them
# only as information, which --fail-on error,warning lets through.
readonly MENDED_INFO_TAGS=(binary-has-unneeded-section hardening-no-bindnow
    hardening-no-fortify-functions hardening-no-pie hardening-no-relro)

# Fails when lintian finds an error or a warning in the .deb, or reports one
# of the findings that the build mends (MENDED_INFO_TAGS) other than those
# named after it, which that build cannot mend.
check_package_lintian() {
    local deb=$1 report status=0 tag
    shift
    report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || status=$?
    echo "lintian --fail-on error,warning --display-info $deb: status $status"
    [[ -z $report ]] || echo "$report"
    [[ $status -eq 0 ]] || return 1
    for tag in "${MENDED_INFO_TAGS[@]}"; do
        if [[ " $* " != *" $tag "* ]] && grep -q ": $tag" <<<"$report"; then
            echo "$deb: lintian reports $tag again" >&2
            return 1
        fi
    done
}

# The functions that `libc` (the target's libc.so.6) has in two forms, a
# narrow one for a 32-bit time_t and a 64-bit one, named by their narrow
# forms, one a line. glibc added the 64-bit forms in version 2.34, named
# __NAME64, __NAME_time64 or __NAME64_r; their narrow names are NAME (or
# NAME_r) and, for a file function, NAME64, its form with 64-bit offsets
# only. Empty where time_t has always been 64-bit.
narrow_time_functions() {
    readelf --dyn-syms --wide "$1" | awk '
        $7 != "UND" && $8 ~ /^__[a-z_0-9]+(64|_time64|64_r)@@?GLIBC_2\.(3[4-9]|[4-9][0-9])$/ {
            name = $8
            sub(/@.*/, "", name)
            sub(/^__/, "", name)
            if (sub(/64_r$/, "_r", name) || sub(/_time64$/, "", name) || sub(/64$/, "", name)) {
                print name
                if (name ~ /64$/) { narrow = name; sub(/64$/, "", narrow); print narrow }
            }
        }' | sort -u
}

# Fails when one of the ELF files calls a time function of `libc` in its
# narrow form (narrow_time_functions): every part of a binary, the libraries
# it links statically included, takes one layout of time, the 64-bit one.
check_time_layout() {
    local libc=$1 file bad=0
    shift
    local narrow
    narrow=$(narrow_time_functions "$libc")
    for file in "$@"; do
        local calls
        calls=$(readelf --dyn-syms --wide "$file" | awk '$7 == "UND" { name = $8; sub(/@.*/, "", name); print name }' |
            sort -u | comm -12 - <(echo "$narrow"))
        if [[ -n $calls ]]; then
            echo "$file: calls the 32-bit time forms of: $(echo "$calls" | tr '\n' ' ')" >&2
            bad=1
        fi
    done
    return "$bad"
}

# The C library that the build tree's C++ compiler links, with the tree's
# flags (-m32, say): the target's libc.so.6. A toolchain file names the
# compiler outside the cache, so it is read from what CMake found.
target_libc() {
    local compiler flags
    compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake)
    flags=$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$1/CMakeCache.txt")
    [[ -n $compiler ]] || { echo "$1: no C++ compiler found" >&2; return 1; }
    # shellcheck disable=SC2086 # the flags are several words
    "$compiler" $flags -print-file-name=libc.so.6
}

# An ELF file's class and machine, e.g. "ELF32 ARM".
elf_kind() {
    readelf --file-header "$1" | awk -F': +' '/^ +(Class|Machine):/ { printf "%s ", $2 }'
}

# The ELF files of the kind of `libc` (elf_kind) that the build trees made:
# programs and shared libraries, not CMake's own probes in CMakeFiles nor
# the host's programs that a test built (the model's verifiers). One a line.
built_target_files() {
    local libc=$1 kind file
    shift
    kind=$(elf_kind "$libc")
    find "$@" -type f -not -path '*/CMakeFiles/*' -size +4c | sort | while read -r file; do
        if [[ $(head -c 4 "$file" | od -An -tx1 | tr -d ' \n') == 7f454c46 &&
            $(elf_kind "$file") == "$kind" ]]; then
            echo "$file"
        fi
    done
}

# Fails when a binary that the build trees made for their target calls a
# time function in its narrow form (check_time_layout). The first tree
# names the target.
check_build_time_layout() {
    local libc files
    libc=$(target_libc "$1") || return 1
    mapfile -t files < <(built_target_files "$libc" "$@")
    echo "one layout of time: ${#files[@]} $(elf_kind "$libc")files of $*, against $libc"
    [[ ${#files[@]} -gt 0 ]] || {
        echo "no ELF files for the target in $*" >&2
        return 1
    }
    check_time_layout "$libc" "${files[@]}"
}
