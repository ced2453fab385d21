// Placeholder translation unit: lets an aggregate library exist before its folders add sources.
