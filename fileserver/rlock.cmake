# The record-lock library has a folder of its own.
add_subdirectory(rlock)
