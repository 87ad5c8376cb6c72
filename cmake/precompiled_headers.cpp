// The translation unit the precompiled headers are made for (cmake/PrecompiledHeaders.cmake);
// it holds nothing else.
