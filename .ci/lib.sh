# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The checks that .ci/checks and .ci/matrix share, sourced by both: a Debian
# package's name and fields, lintian's verdict on it, and the layout of time
# in a build's binaries. Each function prints why it fails on stderr and
# returns non-zero; it exits nothing, so the caller decides what a failure
# ends.

# The items of a Debian relationship field such as Depends ("libc6 (>= 2.34),
# libfoo | libbar"), one a line, as written but with their runs of white
# space made one space, in the C locale's order; an item repeated comes
# twice.
relationship_items() {
    local item
    local -a items words
    IFS=, read -ra items <<<"$1"
    for item in "${items[@]}"; do
        read -ra words <<<"$item"
        [[ ${#words[@]} -eq 0 ]] || echo "${words[*]}"
    done | LC_ALL=C sort
}

# Succeeds when the file starts with the ELF magic number.
is_elf() {
    [[ $(head -c 4 "$1" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]]
}

# The Depends field that dpkg-shlibdeps computes for the ELF files of the
# package unpacked at `root` by dpkg-deb -R (whose DEBIAN folder shows
# dpkg-shlibdeps the package's root): the package of each shared library
# they link, at the version of the newest symbol they take from it. It finds
# each library among those of the files' own architecture that the machine
# has installed, a foreign one by multiarch (libc6:arm64, say), so a cross
# build's package is read as a native one is. A library that no installed
# package provides fails it, as does a package without an ELF file.
shlibs_depends() {
    local root work file output status=0
    local -a files=()
    root=$(realpath "$1") || return 1
    while read -r file; do
        is_elf "$file" && files+=("$file")
    done < <(find "$root" -path "$root/DEBIAN" -prune -o -type f -print | sort)
    if [[ ${#files[@]} -eq 0 ]]; then
        echo "$root: no ELF file to read dependencies from" >&2
        return 1
    fi
    # dpkg-shlibdeps reads debian/control of the folder it runs in, which
    # may be empty.
    work=$(mktemp -d) || return 1
    mkdir "$work/debian" && : >"$work/debian/control"
    output=$(cd "$work" && dpkg-shlibdeps -O "${files[@]}" 2>"$work/errors") || status=$?
    if [[ $status -ne 0 ]]; then
        echo "dpkg-shlibdeps -O ${files[*]}: status $status" >&2
        cat "$work/errors" >&2
    fi
    rm -rf "$work"
    [[ $status -eq 0 ]] || return 1
    sed -n 's/^shlibs:Depends=//p' <<<"$output"
}

# How the relationship field `actual` differs from `wanted`, item by item
# (relationship_items, in any order): a line "more: ITEM; ..." of the items
# that only `actual` has, a line "less: ITEM; ..." of those that it lacks.
# Empty when the two have the same items.
relationship_differences() {
    local actual=$1 wanted=$2 more less
    more=$(LC_ALL=C comm -23 <(relationship_items "$actual") <(relationship_items "$wanted"))
    less=$(LC_ALL=C comm -13 <(relationship_items "$actual") <(relationship_items "$wanted"))
    [[ -z $more ]] || echo "more: ${more//$'\n'/; }"
    [[ -z $less ]] || echo "less: ${less//$'\n'/; }"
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
# maintainer, a description, and a Depends field of exactly the dependencies
# that dpkg-shlibdeps computes for its binary (shlibs_depends): not one more,
# not one less, not one at another version. One of them is the C library of
# the package's architecture, libc6 by that name and without alternatives:
# an i386 binary read against gcc-multilib's /lib32 would need libc6-i386,
# a package of amd64.
check_package_fields() {
    local deb=$1 arch=$2 flavour=${3:-}
    local name version architecture depends expected root needs differences status=0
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
    root=$(mktemp -d) || return 1
    needs=$(dpkg-deb -R "$deb" "$root/package" && shlibs_depends "$root/package") || status=$?
    rm -rf "$root"
    [[ $status -eq 0 ]] || return 1
    differences=$(relationship_differences "$depends" "$needs")
    if [[ -n $differences ]]; then
        echo "$deb: Depends is not exactly what dpkg-shlibdeps computes for its binary, $needs" >&2
        echo "$differences" >&2
        return 1
    fi
    if ! grep -qE '^libc6( \(.*\))?$' <(relationship_items "$depends"); then
        echo "$deb: Depends names no libc6 of its own: $depends" >&2
        return 1
    fi
    if [[ -z $(dpkg-deb -f "$deb" Maintainer) || -z $(dpkg-deb -f "$deb" Description) ]]; then
        echo "$deb: no Maintainer or no Description" >&2
        return 1
    fi
}

# A copy of the .deb, written to `out`, with the control field `field` set
# to `value` (no field: unchanged).
repacked() {
    local deb=$1 out=$2 field=$3 value=$4 tree status=0
    tree=$(mktemp -d) || return 1
    dpkg-deb -R "$deb" "$tree/package" || status=$?
    if [[ $status -eq 0 && -n $field ]]; then
        awk -v field="$field" -v value="$value" \
            'index($0, field ": ") == 1 { print field ": " value; next } { print }' \
            "$tree/package/DEBIAN/control" >"$tree/control" || status=$?
        [[ $status -ne 0 ]] || mv "$tree/control" "$tree/package/DEBIAN/control" || status=$?
    fi
    [[ $status -ne 0 ]] || dpkg-deb --root-owner-group -b "$tree/package" "$out" >/dev/null || status=$?
    rm -rf "$tree"
    return "$status"
}

# The package check (check_package_fields) passes a copy of the package with
# nothing changed, and refuses each copy with one thing wrong, for that
# thing: its message names the field changed, or the file name.
check_package_check_refuses() {
    local deb=$1 arch=$2 version=$3 flavour=${4:-} depends folder name other_arch=i386
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ $arch != i386 ]] || other_arch=amd64
    folder=$(mktemp -d) || return 1
    name=$(package_file_name rtmodes "$version" "$arch" "$flavour")
    # (the copy, the check's verdict on it, its file name, a field, its value)
    local rows=(
        "unchanged" pass "$name" "" ""
        "with one dependency too many" refuse "$name" Depends "$depends, libgtest-dev"
        "with more dependencies after libc6" refuse "$name" Depends \
        "${depends//libc6 (/libc++1-14 (>= 1:14.0.6), libc6 (}, libgcc-s1 (>= 3.0), libunwind-14 (>= 1:14.0.6)"
        "with libc6 at no version" refuse "$name" Depends "$(sed -E 's/libc6 \([^)]*\)/libc6/' <<<"$depends")"
        "libc6-i386 in place of libc6" refuse "$name" Depends "${depends//libc6 (/libc6-i386 (}"
        "libc6 only as an alternative" refuse "$name" Depends "${depends//libc6 (/libc6-i386 | libc6 (}"
        "without libc6" refuse "$name" Depends "$(sed -E 's/libc6 \([^)]*\)(, )?//' <<<"$depends")"
        "for another Architecture" refuse "$name" Architecture "$other_arch"
        "named for another flavour" refuse "$(package_file_name rtmodes "$version" "$arch" other)" "" ""
        "named for another version" refuse "$(package_file_name rtmodes "$version.1" "$arch" "$flavour")" "" ""
    )
    local i copy verdict reason failed=0
    for ((i = 0; i < ${#rows[@]}; i += 5)); do
        copy="$folder/${rows[i + 2]}"
        if ! repacked "$deb" "$copy" "${rows[i + 3]}" "${rows[i + 4]}"; then
            echo "could not repack a copy ${rows[i]}" >&2
            failed=1
            continue
        fi
        verdict=refuse
        reason=$(check_package_fields "$copy" "$arch" "$flavour" 2>&1 >/dev/null) && verdict=pass
        [[ $verdict == pass ]] || grep -qF -- "${rows[i + 3]:-not named}" <<<"$reason" ||
            verdict="refuse for another reason: $reason"
        echo "the package check on a copy ${rows[i]}: $verdict"
        if [[ $verdict != "${rows[i + 1]}" ]]; then
            echo "the package check should ${rows[i + 1]} a copy ${rows[i]}" >&2
            failed=1
        fi
        rm -f "$copy"
    done
    rm -rf "$folder"
    return "$failed"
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
        if is_elf "$file" && [[ $(elf_kind "$file") == "$kind" ]]; then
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
