// Why a PDF cannot be read, each with its own message for the user.
export type Refusal = 'no-text' | 'password' | 'damaged';

export const REFUSAL_MESSAGES: Readonly<Record<Refusal, string>> = {
  'no-text': '转换失败: 这个 PDF 没有可提取的文字（可能是扫描件），暂不支持识别图片中的文字',
  password: '转换失败: 这个 PDF 受密码保护，无法读取',
  damaged: '转换失败: 无法读取这个 PDF（文件已损坏或不是 PDF）',
};
