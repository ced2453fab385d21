// The translation unit that carries the GoogleTest headers' precompiled form, which every
// suite built by pellow_add_gtest reuses. It defines nothing.
