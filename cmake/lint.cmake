# The lint preset's build: the quick checks that CI makes before it builds anything, each a
# test named after its tool, which cmake/lint runs over the files git tracks when the test
# runs. Nothing here is compiled, so the build needs no compiler.
enable_testing()
foreach(check clang-format clang-format-19 clang-tidy clang-tidy-19 man-pages shellcheck)
    add_test(NAME ${check}
        COMMAND "${PROJECT_SOURCE_DIR}/cmake/lint" ${check} "${PROJECT_BINARY_DIR}"
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_tests_properties(${check} PROPERTIES TIMEOUT 120)
endforeach()
# Both configure the same builds for their compile commands, and each keeps every CPU busy.
set_tests_properties(clang-tidy clang-tidy-19 PROPERTIES RESOURCE_LOCK lint_builds TIMEOUT 900)
