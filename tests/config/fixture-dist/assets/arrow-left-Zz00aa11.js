export default ['path', { d: 'M19 12H5' }];
